#include "package/application.h"

#include <cstring>

namespace kiv_package {

size_t DigestHash::operator()(const Digest& digest) const {
  // The digest is already uniformly distributed; its first word is a good hash.
  size_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

Blob Blob::from_bytes(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  Blob blob;
  blob.bytes = std::span<const uint8_t>(owned->data(), owned->size());
  blob.digest = kiv_support::sha256(blob.bytes);
  blob.storage = std::move(owned);
  return blob;
}

size_t Application::add_blob(std::vector<uint8_t> bytes) {
  blobs.push_back(Blob::from_bytes(std::move(bytes)));
  blob_indices.emplace(blobs.back().digest, blobs.size() - 1);
  return blobs.size() - 1;
}

}  // namespace kiv_package
