/*
 * Drives a program inside a detached tmux session on a private server socket, so tests can read
 * its screen, send keys and resize it. The constructor starts the session, optionally held until
 * start() signals a tmux wait channel. Every later call runs the tmux client on the same socket
 * through command(), and the destructor kills that server. wait_for polls screen captures until a
 * predicate holds or a deadline passes.
 */
#include "tests/testkit/terminal.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/testkit/run_process.h"

namespace kiv_testkit {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // start <= size lets a trailing empty entry be reached. Empty entries (colon == start) are
  // skipped, so "/a::/b" tries only /a/name and /b/name.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (colon > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen); for example it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {
// The tmux channel a held command waits on; signalled before the wait, it does not block.
constexpr const char* kStartChannel = "kiv-test-start";
}  // namespace

Terminal::Terminal(const std::string& tmux, const std::string& command, int columns, int rows,
                   Start when)
    : tmux_(tmux) {
  static std::atomic<int> sessions{0};
  // The pid plus a per-process counter keeps the sockets of parallel test processes, and of
  // several terminals in one process, apart.
  socket_ = "kiv-test-" + std::to_string(::getpid()) + "-" + std::to_string(sessions++);
  // The exit marker records the command's status on screen, and the sleep keeps the pane alive so
  // its last screen can still be captured.
  std::string script = command + "; echo kiv-test-exit=$?; exec sleep 3600";
  if (when == Start::Held)
    script = shell_quoted(tmux_) + " -L " + socket_ + " wait-for " + kStartChannel + "; " + script;
  ProcessOptions options;
  options.env = {{"TERM", "xterm-256color"}};
  auto started = run_process(
      tmux_,
      this->command({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y",
                     std::to_string(rows), "sh", "-c", script}),
      options);
  if (started.status != 0) throw std::runtime_error("tmux new-session failed: " + started.err);
}

Terminal::~Terminal() {
  (void)run_process(tmux_, command({"kill-server"}));
}

std::vector<std::string> Terminal::command(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-L", socket_});
  return args;
}

std::string Terminal::screen() const {
  return run_process(tmux_, command({"capture-pane", "-p"})).out;
}

void Terminal::record_output(const std::string& path) const {
  auto piped = run_process(tmux_, command({"pipe-pane", "-O", "cat >" + shell_quoted(path)}));
  if (piped.status != 0) throw std::runtime_error("tmux pipe-pane failed: " + piped.err);
}

void Terminal::start() const {
  (void)run_process(tmux_, command({"wait-for", "-S", kStartChannel}));
}

void Terminal::resize(int columns, int rows) const {
  (void)run_process(
      tmux_, command({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)}));
}

void Terminal::send_keys(const std::vector<std::string>& keys) const {
  std::vector<std::string> args{"send-keys"};
  args.insert(args.end(), keys.begin(), keys.end());
  (void)run_process(tmux_, command(args));
}

bool Terminal::wait_for(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout,
                        const std::function<void(const std::string&)>& seen) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = screen();
    if (seen) seen(text);
    if (done(text)) return true;
    // The deadline is checked only after a capture, so done is tried at least once even with a
    // zero timeout, and about every 10 ms after that.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kiv_testkit
