/*
 * Copies each log event into owned strings and tagged field records, so tests can inspect it after
 * the call that logged it returns. ScopedRecorder installs such a sink for its own lifetime. The
 * query helpers find fields by name and events by message.
 */
#include "tests/testkit/log_recorder.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "support/text.h"

namespace kiv_support::log {

void RecordingSink::write(const Event& event) {
  // Target and message are copied into std::string so that the record outlives the event passed to
  // write.
  RecordedEvent recorded{event.level, std::string(event.target), std::string(event.message), {}};
  for (const Field& field : event.fields) {
    RecordedField copy;
    copy.name = std::string(field.name);
    // Kind starts as Unsigned so the first branch need only set u; each later branch overrides it,
    // and anything not matched earlier is read as Shown with std::get, which throws if the
    // alternative differs.
    copy.kind = RecordedField::Kind::Unsigned;
    if (const auto* v = std::get_if<uint64_t>(&field.value)) {
      copy.u = *v;
    } else if (const auto* v = std::get_if<int64_t>(&field.value)) {
      copy.kind = RecordedField::Kind::Signed, copy.i = *v;
    } else if (const auto* v = std::get_if<bool>(&field.value)) {
      copy.kind = RecordedField::Kind::Bool, copy.b = *v;
    } else if (const auto* v = std::get_if<Text>(&field.value)) {
      copy.kind = RecordedField::Kind::Text, copy.s = std::string(v->value);
    } else {
      copy.kind = RecordedField::Kind::Shown, copy.s = std::get<Shown>(field.value).value;
    }
    recorded.fields.push_back(std::move(copy));
  }
  events.push_back(std::move(recorded));
}

std::string RecordedField::rendered() const {
  switch (kind) {
    case Kind::Unsigned:
      return std::to_string(u);
    case Kind::Signed:
      return std::to_string(i);
    case Kind::Bool:
      return b ? "true" : "false";
    case Kind::Text:
      return quoted(s);
    case Kind::Shown:
      return s;
  }
  // Reached only for a kind outside the enum's five values.
  return s;
}

std::string RecordedEvent::field(std::string_view name) const {
  for (const auto& f : fields) {
    // The first field with the name wins. An absent name gives "", as does a Shown field with
    // empty text; has_field tells the two apart.
    if (f.name == name) return f.rendered();
  }
  return {};
}

bool RecordedEvent::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == name; });
}

ScopedRecorder::ScopedRecorder(LevelFilter level) : sink_(std::make_shared<RecordingSink>()) {
  install(sink_, Filter::of(level));
}

ScopedRecorder::~ScopedRecorder() {
  uninstall();
}

std::vector<RecordedEvent> ScopedRecorder::with_message(std::string_view message) const {
  std::vector<RecordedEvent> out;
  for (const auto& e : sink_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace kiv_support::log
