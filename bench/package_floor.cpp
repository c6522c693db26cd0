// The floor of `kiv-cli package-inspect` on the benchmark package: map the file, find the blobs
// with the Cap'n Proto reader, decompress every Zstandard blob single-shot into an already
// touched buffer and hash every decoded byte with SHA-256.
#include <capnp/serialize.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "package/schema/application.capnp.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return 1;
  capnp::ReaderOptions options;
  options.traversalLimitInWords = UINT64_MAX;
  capnp::FlatArrayMessageReader reader(
      kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(map), st.st_size / 8),
      options);
  auto root = reader.getRoot<kiv_package::wire::Application>();
  size_t largest = 0;
  for (auto blob : root.getBlobs()) largest = std::max<size_t>(largest, blob.getUncompressedSize());
  std::vector<uint8_t> out(largest, 1);  // touched before timing matters
  unsigned char digest[32];
  size_t hashed = 0;
  for (auto blob : root.getBlobs()) {
    auto data = blob.getData();
    const uint8_t* bytes = data.begin();
    size_t size = data.size();
    if (blob.getCodec() == kiv_package::wire::BlobCodec::ZSTD) {
      size = ZSTD_decompress(out.data(), out.size(), data.begin(), data.size());
      if (ZSTD_isError(size)) return 1;
      bytes = out.data();
    }
    unsigned int length = 0;
    EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr);
    hashed += size;
  }
  std::printf("blobs=%u decoded=%zu\n", root.getBlobs().size(), hashed);
  return 0;
}
