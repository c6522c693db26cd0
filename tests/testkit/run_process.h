// Runs a program as a child process and captures what it wrote and how it ended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv_testkit {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // The child's whole environment (nothing is inherited but PATH and ASan/UBSan settings, and
  // those only when `env` does not set them).
  std::vector<std::pair<std::string, std::string>> env;
  std::string stdin_text;
  bool close_stdout = false;  // start with standard output a pipe whose reader is closed
  std::string stdout_path;    // when set, standard output is this file opened for writing
  std::vector<int> closed;    // standard descriptors (0-2) the child starts without
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// A program started in a process group of its own and left running, for tests that act on it
// while it runs (signals). Its standard streams are /dev/null. Destruction kills the group and
// waits for the program.
class StartedProcess {
 public:
  StartedProcess(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  // Whether it has ended; does not wait.
  bool ended();
  // Sends `signal` to the program and everything it started.
  void signal_group(int signal);
  // Waits for it: its exit status, or 128 + the signal that ended it.
  int wait();

 private:
  int pid_ = -1;
  int status_ = -1;
};

// The built kiv-cli.
std::string kiv_cli_path();
// The directory of the built kiv-fixture tool.
std::string tools_dir();

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Options that turn the program's log off, so standard output holds only results.
ProcessOptions quiet();

class TempDir;
// Writes `bytes` to `name` inside `dir` (a failure fails the test) and returns the path.
std::string write(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes);
// The whole file at `path` as text; a file that cannot be read fails the test and reads as "".
std::string read_text(const std::string& path);

// A fresh scratch directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kiv_testkit
