// The floor for kiv-cli's start-up: a program that loads the same shared libraries, touches each
// once and prints one line, as `kiv-cli --version` does.
#include <capnp/message.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>

int main() {
  volatile unsigned long touched = OpenSSL_version_num() + ZSTD_versionNumber() + zlibVersion()[0];
  (void)touched;
  capnp::MallocMessageBuilder message;  // libcapnp and libkj
  (void)message;
  std::string line = fmt::format("kiv-cli {}\n", "0.1.0");
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
