// A recording sink for the log facade: tests install it to check each event's level, target,
// message and typed fields. Product code never includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"

namespace kiv_support::log {

struct RecordedField {
  enum class Kind { Unsigned, Signed, Bool, Text, Shown };
  std::string name;
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  bool b = false;
  std::string s;  // the value of a Text or Shown field
  // The value as a text line shows it.
  std::string rendered() const;
};
struct RecordedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<RecordedField> fields;
  // The field's value as it would be written in a text line ("" when absent).
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
};

// A sink that keeps copies of every event.
class RecordingSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<RecordedEvent> events;
};

// Installs a RecordingSink with the given filter for the lifetime of the object, then leaves
// logging uninstalled.
class ScopedRecorder {
 public:
  explicit ScopedRecorder(LevelFilter level = LevelFilter::Trace);
  ~ScopedRecorder();
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;

  const std::vector<RecordedEvent>& events() const { return sink_->events; }
  // Events with this message, in order.
  std::vector<RecordedEvent> with_message(std::string_view message) const;

 private:
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace kiv_support::log
