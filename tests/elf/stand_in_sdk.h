// A stand-in Tamber SDK in a scratch directory, for tests of kernel compilation: the scripts of
// tools/stand_in_sdk copied into DIR/bin, the sample kernel object as DIR/share/kernel.o (what
// the stand-in `tam-objdump extract` prints), and the log the scripts append their argv to.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/file.h"
#include "tools/sample_objects.h"

namespace kiv_stand_in {

class StandInSdk {
 public:
  // KIV_STAND_IN_SDK_DIR is the source directory of the scripts, set by the test target.
  explicit StandInSdk(const std::filesystem::path& dir,
                      std::vector<uint8_t> object = kiv_fixtures::sample_kernel_object())
      : dir_(dir), log_(dir.parent_path() / (dir.filename().string() + "-calls.log")) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share");
    for (const char* tool : {"tamc", "tam-objdump"}) {
      fs::copy_file(fs::path(KIV_STAND_IN_SDK_DIR) / "bin" / tool, dir / "bin" / tool,
                    fs::copy_options::overwrite_existing);
      fs::permissions(dir / "bin" / tool, fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
    }
    (void)kiv_support::write_file((dir / "share" / "kernel.o").string(), object);
  }

  const std::filesystem::path& dir() const { return dir_; }
  // Where the scripts record their calls when KIV_STAND_IN_LOG names it.
  const std::filesystem::path& log() const { return log_; }

  // The recorded calls, each the tool name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> words;
      std::string word;
      std::istringstream fields(line);
      while (std::getline(fields, word, '\x1f')) words.push_back(word);
      out.push_back(words);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

}  // namespace kiv_stand_in
