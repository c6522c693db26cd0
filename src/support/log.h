// The structured-log facade. Events have a level, a target (the emitting module's name), a fixed
// message and typed fields. One process-wide sink receives them; the filter is consulted before
// any field is built, so a disabled event costs one comparison:
//
//   KIV_LOG_EVENT(Level::Debug, kTarget, "tile image linked",
//                 log::u("bytes", n), log::shown("entry", hex(entry)));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv_support::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
// A filter threshold: a level, or Off (5) which passes nothing.
enum class LevelFilter : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

// A text value, written in its quoted (debug) form.
struct Text {
  std::string_view value;
};
// A value recorded through its display form, written bare.
struct Shown {
  std::string value;
};

struct Field {
  std::string_view name;
  std::variant<uint64_t, int64_t, bool, Text, Shown> value;
};

inline Field u(std::string_view name, uint64_t v) {
  return {name, v};
}
inline Field i(std::string_view name, int64_t v) {
  return {name, v};
}
inline Field b(std::string_view name, bool v) {
  return {name, v};
}
inline Field text(std::string_view name, std::string_view v) {
  return {name, Text{v}};
}
inline Field shown(std::string_view name, std::string v) {
  return {name, Shown{std::move(v)}};
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes the event completely before returning; failures are the sink's own business.
  virtual void write(const Event& event) = 0;
};

// Comma-separated directives: a bare level ("trace" .. "error", "off") for every target, or
// "target=level" for one module (a target name also covers its "target::sub" paths). The most
// specific directive for a target wins; a target no directive covers passes nothing.
class Filter {
 public:
  // nullopt when the text is not a directive list.
  static std::optional<Filter> parse(std::string_view text);
  static Filter of(LevelFilter level);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (Off when none does).
  LevelFilter floor() const;

 private:
  std::optional<LevelFilter> default_;
  std::vector<std::pair<std::string, LevelFilter>> targets_;
};

// Installs the process-wide sink and filter; replaces any earlier one.
void install(std::shared_ptr<Sink> sink, Filter filter);
// Removes the sink: every event is disabled afterwards.
void uninstall();

namespace detail {
extern uint8_t floor;  // levels below this are disabled for every target
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  return static_cast<uint8_t>(level) >= detail::floor && detail::enabled_slow(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// A field's value in the text layout's form: integers and booleans plain, texts quoted,
// shown values bare.
std::string value_text(const Field& field);

}  // namespace kiv_support::log

#define KIV_LOG_EVENT(level, target, message, ...)                     \
  do {                                                                 \
    if (::kiv_support::log::enabled(level, target))                    \
      ::kiv_support::log::emit(level, target, message, {__VA_ARGS__}); \
  } while (0)
