/*
 * Computes SHA-256 with libcrypto's EVP interface, either over one buffer at once or piece by
 * piece through a Sha256 object. The object owns an EVP_MD_CTX that its constructor creates and
 * initialises, update feeds and finish reads, and its destructor frees. A failure to set up the
 * digest aborts the process rather than returning an error.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kiv_support {

Digest sha256(std::span<const uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails on allocation failure inside libcrypto
  }
  return out;
}

std::string hex_digest(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    // High nibble first, so byte 0xA5 becomes "a5" and the 32 bytes give 64 digits.
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length);
  return out;
}

}  // namespace kiv_support
