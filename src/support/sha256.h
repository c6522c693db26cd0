// SHA-256 through libcrypto (which uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv_support {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string hex_digest(const Digest& digest);

// Incremental hashing for digests over streams built piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  Digest finish();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace kiv_support
