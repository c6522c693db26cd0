/*
 * Builds the process's log sink from environment variables and formats each log event as one line.
 * init_tracing reads the filter, layout and colour variables and installs a LineSink. For every
 * event the sink takes the current UTC time, renders a text or JSON line, clears any progress line
 * and writes the line to report_descriptor(). Colour applies only to the text layout. text_line
 * and json_line depend on no global state, so they can be called without init_tracing.
 */
#include "cli/tracing.h"
#include "cli/output.h"
#include "cli/progress_line.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/file.h"
#include "support/text.h"

namespace kiv_veded {

namespace log = kiv_support::log;

namespace {

// SGR escape sequences: dim for the timestamp and each field's "=", italic for field names. kReset
// closes every span so that no style runs into the next part of the line.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Every label is five columns wide, so messages line up across levels: Info and Warn take a
// leading space.
std::string_view padded_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "TRACE";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Info:
      return " INFO";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Error:
      return "ERROR";
  }
  // Reached only for a level value outside the listed enumerators, which is then shown as INFO.
  return " INFO";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "\x1b[35m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Error:
      return "\x1b[31m";
  }
  return "";
}

class LineSink final : public log::Sink {
 public:
  LineSink(bool json, bool colour) : json_(json), colour_(colour) {}

  void write(const log::Event& event) override {
    // A clock that cannot be read still yields a line, with the placeholder in the timestamp's
    // place.
    std::optional<std::string> time = utc_timestamp();
    std::string_view shown = time ? std::string_view(*time) : "<unknown time>";
    std::string line = json_ ? json_line(event, shown) : text_line(event, shown, colour_);
    clear_progress_line();  // the log line must not land after a progress line on a terminal
    (void)kiv_support::write_all(report_descriptor(), line);  // a lost log line changes nothing
  }

 private:
  bool json_;
  bool colour_;
};

}  // namespace

log::Filter filter_from(const char* value) {
  if (value != nullptr && kiv_support::is_valid_utf8(value)) {
    if (auto filter = log::Filter::parse(value)) return *filter;
  }
  return log::Filter::of(log::LevelFilter::Info);
}

std::optional<std::string> utc_timestamp() {
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  struct tm utc {};
  if (gmtime_r(&now.tv_sec, &utc) == nullptr) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are truncated to microseconds, so
  // 118374999 ns prints as .118374.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     now.tv_nsec / 1000);
}

std::string text_line(const log::Event& event, std::string_view time, bool colour) {
  std::string line;
  line.reserve(96);
  if (colour) {
    line += kDim, line += time, line += kReset;
    line += ' ';
    line += level_colour(event.level), line += padded_level(event.level), line += kReset;
  } else {
    line += time;
    line += ' ';
    line += padded_level(event.level);
  }
  line += ' ';
  // Log lines share standard output with results: nothing in a line may start another one.
  kiv_support::append_control_escaped(line, event.message);
  for (const log::Field& field : event.fields) {
    line += ' ';
    if (colour) {
      line += kItalic, line += field.name, line += kReset;
      line += kDim, line += '=', line += kReset;
    } else {
      line += field.name;
      line += '=';
    }
    // Shown values are free text and are escaped like the message; every other kind is written as
    // value_text gives it.
    if (const auto* shown = std::get_if<log::Shown>(&field.value)) {
      kiv_support::append_control_escaped(line, shown->value);
    } else {
      line += log::value_text(field);
    }
  }
  line += '\n';
  return line;
}

std::string json_line(const log::Event& event, std::string_view time) {
  std::string line = "{\"timestamp\":";
  kiv_support::append_json_string(line, time);
  line += ",\"level\":";
  kiv_support::append_json_string(line, log::level_name(event.level));
  line += ",\"fields\":{\"message\":";
  kiv_support::append_json_string(line, event.message);
  for (const log::Field& field : event.fields) {
    line += ',';
    kiv_support::append_json_string(line, field.name);
    line += ':';
    // Integers and booleans become bare JSON values and Text a JSON string. The final branch takes
    // whatever remains as Shown.
    if (const auto* u = std::get_if<uint64_t>(&field.value)) {
      line += std::to_string(*u);
    } else if (const auto* i = std::get_if<int64_t>(&field.value)) {
      line += std::to_string(*i);
    } else if (const auto* b = std::get_if<bool>(&field.value)) {
      line += *b ? "true" : "false";
    } else if (const auto* t = std::get_if<log::Text>(&field.value)) {
      kiv_support::append_json_string(line, t->value);
    } else {
      kiv_support::append_json_string(line, std::get<log::Shown>(field.value).value);
    }
  }
  // Closes the fields object and then the top-level object.
  line += "}}\n";
  return line;
}

void init_tracing() {
  log::Filter filter = filter_from(std::getenv(kLogVariable));
  const char* format = std::getenv(kLogFormatVariable);
  // Only the exact value "json" selects JSON; any other value, "JSON" included, gives the text
  // layout.
  bool json = format != nullptr && std::strcmp(format, "json") == 0;
  const char* no_colour = std::getenv(kNoColourVariable);
  // JSON lines never carry colour, whatever NO_COLOR holds; an empty NO_COLOR leaves colour on.
  bool colour = !json && (no_colour == nullptr || *no_colour == '\0');
  log::install(std::make_shared<LineSink>(json, colour), std::move(filter));
}

}  // namespace kiv_veded
