/*
 * Implements the log facade's filtering and dispatch over three pieces of process-wide state: the
 * sink, the filter and detail::floor. install stores the sink and filter, then derives floor from
 * the filter, so the inline enabled() check can reject most events before enabled_slow runs the
 * full per-target match. Filter::parse turns a directive list into a default threshold plus target
 * entries, and enabled picks the threshold that applies to one event. emit hands an event to the
 * sink, and value_text renders one field for a text layout.
 */
#include "support/log.h"

#include <algorithm>
#include <cctype>

#include "support/text.h"

namespace kiv_support::log {

namespace detail {
// Starts at Off so the inline check rejects every event until install lowers it.
uint8_t floor = static_cast<uint8_t>(LevelFilter::Off);
}

namespace {

std::shared_ptr<Sink> g_sink;
Filter g_filter = Filter::of(LevelFilter::Off);

// Case-insensitive: "WARN" and "Warn" both parse, while any other word, such as "warning", yields
// nullopt.
std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LevelFilter::Trace;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "off") return LevelFilter::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only letters, digits, '_', ':' and '-' may appear, so a malformed piece such as "a b" makes the
// whole parse fail.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Does the directive's target cover this event target: equal, or a "::" path below it.
bool covers(std::string_view directive, std::string_view target) {
  // Prefix match on a path boundary: directive "net" covers "net" and "net::tcp" but not
  // "network", where the two characters after the prefix are "wo".
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  size_t start = 0;
  // The `<=` lets the piece after the last comma be read; start then becomes size + 1 and the loop
  // ends. Empty pieces, as in "info,,net=debug", are skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        filter.default_ = *level;
      } else if (valid_target(directive)) {
        filter.targets_.emplace_back(std::string(directive), LevelFilter::Trace);
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(directive.substr(0, eq));
      auto level = parse_level(trim(directive.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.targets_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  // Text of only commas or spaces is not a directive list.
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::of(LevelFilter level) {
  Filter filter;
  filter.default_ = level;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest covering target directive wins; the later one among equals.
  const std::pair<std::string, LevelFilter>* best = nullptr;
  for (const auto& entry : targets_) {
    // The `>=` makes a later entry of equal length replace an earlier one.
    if (covers(entry.first, target) &&
        (best == nullptr || entry.first.size() >= best->first.size())) {
      best = &entry;
    }
  }
  // With no default and no covering target the threshold is empty, so the event is disabled.
  std::optional<LevelFilter> threshold = best != nullptr ? std::optional(best->second) : default_;
  return threshold && *threshold != LevelFilter::Off &&
         static_cast<uint8_t>(level) >= static_cast<uint8_t>(*threshold);
}

LevelFilter Filter::floor() const {
  // Example: default Warn (3) and "net=debug" (1) give floor 1, so an Info event elsewhere passes
  // the inline check and is then rejected by the full match.
  uint8_t floor = static_cast<uint8_t>(default_.value_or(LevelFilter::Off));
  for (const auto& entry : targets_) floor = std::min(floor, static_cast<uint8_t>(entry.second));
  return static_cast<LevelFilter>(floor);
}

void install(std::shared_ptr<Sink> sink, Filter filter) {
  g_sink = std::move(sink);
  g_filter = std::move(filter);
  // Floor follows the filter it was derived from, so the inline check never rejects what the
  // installed filter would pass.
  detail::floor = static_cast<uint8_t>(g_filter.floor());
}

void uninstall() {
  g_sink.reset();
  g_filter = Filter::of(LevelFilter::Off);
  detail::floor = static_cast<uint8_t>(LevelFilter::Off);
}

bool detail::enabled_slow(Level level, std::string_view target) {
  return g_sink != nullptr && g_filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // Checked again because emit may be called without the enabled check.
  if (g_sink == nullptr) return;
  g_sink->write(
      Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

std::string value_text(const Field& field) {
  struct Visitor {
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const Text& v) const { return quoted(v.value); }
    std::string operator()(const Shown& v) const { return v.value; }
  };
  return std::visit(Visitor{}, field.value);
}

}  // namespace kiv_support::log
