/*
 * Spawns child programs for tests. run_process wires the three standard streams to pipes, writes
 * the given input, and polls both output pipes until each reaches end of file before it reaps the
 * child. StartedProcess instead starts the program in its own process group with its streams on
 * /dev/null, leaves it running, and caches its exit status once reaped. Both build the child's
 * environment from the options plus a few inherited variables, and both report a death by signal
 * as 128 plus the signal. TempDir and the file helpers give tests a scratch directory.
 */
#include "tests/testkit/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/file.h"
#include "support/syscall.h"

namespace kiv_testkit {

namespace {

// Reads once per call so the poll loop can switch between pipes; zero bytes (end of file) or a
// failed read marks the pipe closed, which ends its part in the loop.
void drain(int fd, std::string& into, bool& open) {
  char buffer[65536];
  const auto n = KIV_SYSCALL(::read(fd, buffer, sizeof buffer));
  if (n.ok() && *n > 0) {
    into.append(buffer, static_cast<size_t>(*n));
  } else {
    open = false;
  }
}

// The child's environment: PATH and the sanitizers' settings inherited unless `env` sets them.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env_strings;
  for (const char* inherited :
       {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    bool overridden = false;
    // An inherited name that env also sets is skipped here, so it appears once, with env's value.
    for (const auto& [k, v] : options.env) overridden = overridden || k == inherited;
    if (const char* v = std::getenv(inherited); v != nullptr && !overridden)
      env_strings.push_back(std::string(inherited) + "=" + v);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  return env_strings;
}

// The pointers point into `strings`, which must stay alive and unchanged until the spawn; the
// trailing null ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int exit_code(int status) {
  // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps every pipe end out of the child except the copies dup2'd onto 0, 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Queued after the dup2, so the opened file replaces the pipe as descriptor 1.
  if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);

  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp = pointers(env_strings);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so each read end reaches end of file once the child and
  // whatever inherited them exit; an open out_pipe[1] here would keep the poll loop waiting.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);

  // With the only reader closed before the child writes, its writes to standard output find no
  // reader.
  if (options.close_stdout) close(out_pipe[0]);
  // Written in a single write before any output is read; closing the write end next gives the
  // child end of file on its input.
  if (!options.stdin_text.empty()) {
    (void)!::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);

  ProcessResult result;
  bool out_open = !options.close_stdout, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    // A poll failure other than an interruption ends the loop with whatever was read so far.
    if (!KIV_SYSCALL(poll(fds, n, -1)).ok()) break;
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up also sets revents; drain then reads zero bytes and marks that pipe closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_pipe[0]) drain(out_pipe[0], result.out, out_open);
      if (fds[i].fd == err_pipe[0]) drain(err_pipe[0], result.err, err_open);
    }
  }
  if (!options.close_stdout) close(out_pipe[0]);
  close(err_pipe[0]);
  // The child is reaped only after both pipes are drained.
  int status = 0;
  (void)KIV_SYSCALL(waitpid(pid, &status, 0));
  result.status = exit_code(status);
  return result;
}

StartedProcess::StartedProcess(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Process group 0 with POSIX_SPAWN_SETPGROUP makes the child's pid its group id, so -pid_
  // reaches the child and everything it starts.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_strings);
  pid_t pid;
  const int rc =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn failed: " + program);
  pid_ = pid;
}

// Kills the whole group whether or not the program has ended; wait then reaps it unless ended() or
// wait() already did.
StartedProcess::~StartedProcess() {
  ::kill(-pid_, SIGKILL);  // what it started may outlive it
  wait();
}

bool StartedProcess::ended() {
  // status_ stays -1 until the child is reaped; exit_code is never negative, so any reaped status
  // is >= 0.
  if (status_ >= 0) return true;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs; any result other than pid_ counts
  // as not ended.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = exit_code(status);
  return true;
}

void StartedProcess::signal_group(int signal) {
  ::kill(-pid_, signal);
}

int StartedProcess::wait() {
  if (status_ >= 0) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = exit_code(status);
  return status_;
}

std::string kiv_cli_path() {
  return KIV_CLI_PATH;
}

std::string tools_dir() {
  return KIV_TOOLS_DIR;
}

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(kiv_cli_path(), args, options);
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, hence the writable pattern.data().
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kiv_testkit

namespace kiv_testkit {

ProcessOptions quiet() {
  ProcessOptions options;
  // Sets only KIV_LOG, so the child's environment is this plus the inherited variables.
  options.env = {{"KIV_LOG", "off"}};
  return options;
}

std::string write(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(kiv_support::write_file(path, bytes).ok()) << path;
  return path;
}

std::string read_text(const std::string& path) {
  auto bytes = kiv_support::read_file(path);
  EXPECT_TRUE(bytes.ok()) << path;
  // After the test is marked failed, an unreadable file still yields "" so callers can continue.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace kiv_testkit
