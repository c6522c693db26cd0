// Real terminals and shells for tests: a program looked up on PATH, and a detached tmux session
// running one command whose screen can be read while it runs and after it ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv_testkit {

// The program's path on PATH, or nothing when it is not installed.
std::optional<std::string> find_program(const std::string& name);

// The text of a string quoted for sh, in single quotes.
std::string shell_quoted(const std::string& text);

class Terminal {
 public:
  // Runs `command` with sh in a new tmux session of `columns` x `rows` on a server of its own.
  // When the command ends, the line "kiv-test-exit=STATUS" is printed and the screen stays.
  // A held terminal starts the command only on start(), so that its output can be recorded from
  // the first byte.
  enum class Start { Now, Held };
  Terminal(const std::string& tmux, const std::string& command, int columns = 120, int rows = 30,
           Start when = Start::Now);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The screen as text, one line per row, trailing blanks removed.
  std::string screen() const;
  // Copies every byte written to the terminal from now on to the file at `path`.
  void record_output(const std::string& path) const;
  // Starts a held command.
  void start() const;
  // Resizes the terminal, as a user dragging its window would (the program gets SIGWINCH).
  void resize(int columns, int rows) const;
  // Keys as tmux send-keys names them ("Tab", "C-u") or literal text.
  void send_keys(const std::vector<std::string>& keys) const;
  // Reads the screen until `done` holds for it or `timeout` passes; every screen read is given
  // to `seen` first. Returns whether `done` held.
  bool wait_for(const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds timeout,
                const std::function<void(const std::string&)>& seen = {}) const;

 private:
  std::vector<std::string> command(std::vector<std::string> args) const;

  std::string tmux_;
  std::string socket_;
};

}  // namespace kiv_testkit
