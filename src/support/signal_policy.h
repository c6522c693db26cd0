// The process's signal policy, in one place. A signal whose default action ends the process
// first removes the output files' temporaries (see output_file.h), then ends it as it would have
// (with a core where the signal makes one). SIGPIPE and SIGXFSZ are ignored, so that a closed
// reader and the file size limit surface as write errors (EPIPE, EFBIG) that the command
// reports and cleans up after. A signal the caller ignores (nohup, a background job) stays
// ignored, and one that already has a handler (a sanitizer's) keeps it.
//
// Device commands take no signal in the middle of a device step: they block every blockable
// signal before the node is opened, and ask at each point where the device is consistent
// (between host calls, streaming batches and load batches) whether SIGINT, SIGTERM or SIGHUP is
// pending. One that is stops the command there as a failure would, with Interrupted.
#pragma once

#include <optional>
#include <string>

#include "support/error.h"
#include "support/result.h"

namespace kiv_support {

// Installs the whole policy; once, before the program starts any work or thread.
void install_signal_policy();
// Installs only the handlers that remove temporaries on termination; output_file calls it when
// it registers its first temporary, so that a program that never called install_signal_policy
// (a test) still leaves none behind.
void install_termination_cleanup();

// Blocks every blockable signal for the calling thread, and for the threads it starts later;
// never undone.
Result<void, IoError> block_signals_for_device();

// SIGINT, SIGTERM or SIGHUP if one is pending for the calling thread (a blocked one waits
// there), taken off the pending set; nothing otherwise. Never waits.
std::optional<int> take_pending_interruption();

// A command stopped at a consistent point because a signal asked it to end. The program then
// reports it and exits with 128 + the signal's number.
class Interrupted final : public ErrorBase {
 public:
  explicit Interrupted(int signal) : signal_(signal) {}
  int signal() const { return signal_; }
  // "interrupted by SIGINT"
  std::string message() const override;

 private:
  int signal_;
};

// The Interrupted error in `error`'s cause chain, if there is one.
const Interrupted* find_interruption(const ErrorBase& error);

}  // namespace kiv_support
