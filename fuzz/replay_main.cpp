// Runs a fuzz target's entry point over files instead of under libFuzzer, so the targets build in
// every configuration and their seeds and past findings replay under the sanitizers with the
// tests. Arguments are files or directories (every regular file in a directory, in name order);
// a missing argument is an error, so a seed directory that was never written cannot pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay(const std::filesystem::path& file) {
  auto bytes = kiv_support::read_file(file.string());
  if (!bytes.ok()) {
    std::fprintf(stderr, "replay: read %s: %s\n", file.c_str(), bytes.error().message().c_str());
    return 1;
  }
  // A copy of exactly the input's size, so that ASan sees a read past its end.
  std::vector<uint8_t> input(bytes->begin(), bytes->end());
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
      return 1;
    }
    for (const auto& file : files) {
      if (int rc = replay(file)) return rc;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
