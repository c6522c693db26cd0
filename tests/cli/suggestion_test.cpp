// "Did you mean": the tip under a usage error for a mistyped subcommand, option or closed value.
// The error's first line and status stay what they were without the tip.
#include "cli/suggestion.h"

#include <gtest/gtest.h>

#include "cli/arguments.h"

namespace kiv_veded {
namespace {

// Insertions, deletions, substitutions and a swap of neighbouring letters each count one, so
// "jsno" to "json" is 1. A swapped pair is not edited again: "abc" to "ca" is 3, not the 2 of a
// swap then an insertion. "phase" to "tile" is 4: p, h, a become t, i, l and the s is dropped.
TEST(Suggestion, EditDistanceCountsSwapsOfNeighboursAsOne) {
  struct Case {
    std::string_view a, b;
    size_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"kernel", "kernel", 0},
      {"kernl", "kernel", 1},
      {"jsno", "json", 1},
      {"porfile", "profile", 1},
      {"ab", "ba", 1},
      {"abc", "ca", 3},
      {"phase", "tile", 4},
  };
  // Each pair is checked in both orders, so the distance must be symmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

// similar_words returns every word at the smallest distance, in the table's order, only when that
// distance is near enough for the length; an exact match or empty text gives nothing. "bse" is one
// edit from "base" and gets it, while "-x" is one edit from "-o" and gets nothing, so the allowed
// distance is no fixed number.
TEST(Suggestion, NearestWordsOnlyWhenNearForTheirLength) {
  constexpr std::string_view words[] = {"base", "best", "cast", "new", "-o", "--output"};
  struct Case {
    std::string_view typed;
    std::vector<std::string_view> nearest;
  } cases[] = {
      {"bast", {"base", "best", "cast"}},  // every word at the smallest distance, in table order
      {"bse", {"base"}},
      {"base", {}},  // an exact match needs no tip
      {"xyz", {}},
      {"nwe", {"new"}},
      {"-x", {}},   // one letter off a one-letter name is no likeness
      {"-xy", {}},  // two edits from "-o", over the bar of one
      {"--otput", {"--output"}},
      {"--put", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(similar_words(c.typed, words), c.nearest) << c.typed;
}

// Whole usage errors from parse_command_line: status 2, not for standard output, wrapped in
// "error: " and the closing help line. The tip follows a blank line only when a near candidate
// exists, so "profile", "--frobnicate" and "size" get none. For "--limt=3" the tip names "--limit"
// without the attached value.
TEST(Suggestion, TypoTable) {
  // Shared by both --group-by cases, where "file" gets "tile" through one substitution.
  const std::string groups = "  [possible values: kind, kernel, operation, phase, tile, metadata]";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // between "error: " and the closing "For more information" line
  } cases[] = {
      {{"profile-querry", "run.prof"},
       "unrecognized subcommand 'profile-querry'\n\n  tip: did you mean 'profile-query'?"},
      {{"porfile-inspect"},
       "unrecognized subcommand 'porfile-inspect'\n\n  tip: did you mean 'profile-inspect'?"},
      {{"hostrun"}, "unrecognized subcommand 'hostrun'\n\n  tip: did you mean 'host-run'?"},
      {{"lod", "a", "b", "c"}, "unrecognized subcommand 'lod'\n\n  tip: did you mean 'load'?"},
      {{"profile"}, "unrecognized subcommand 'profile'"},
      {{"--verison"}, "unexpected argument '--verison' found\n\n  tip: did you mean '--version'?"},
      {{"profile-query", "run.prof", "--grop-by", "kernel"},
       "unexpected argument '--grop-by' found\n\n  tip: did you mean '--group-by'?"},
      {{"profile-query", "run.prof", "--jsno"},
       "unexpected argument '--jsno' found\n\n  tip: did you mean '--json'?"},
      {{"profile-query", "run.prof", "--limt=3"},
       "unexpected argument '--limt=3' found\n\n  tip: did you mean '--limit'?"},
      {{"profile-diff", "a", "b", "--thresold", "3"},
       "unexpected argument '--thresold' found\n\n  tip: did you mean '--threshold'?"},
      {{"package-inspect", "app.kiv", "--call"},
       "unexpected argument '--call' found\n\n  tip: did you mean '--calls'?"},
      {{"host-run", "p", "b", "c", "--inptu", "x=y", "x"},
       "unexpected argument '--inptu' found\n\n  tip: did you mean '--input'?"},
      {{"profile-query", "run.prof", "--frobnicate"}, "unexpected argument '--frobnicate' found"},
      {{"profile-query", "run.prof", "--group-by", "kernl"},
       "invalid value 'kernl' for '--group-by <GROUP_BY>'\n" + groups +
           "\n\n  tip: did you mean 'kernel'?"},
      {{"profile-query", "run.prof", "--group-by", "file"},
       "invalid value 'file' for '--group-by <GROUP_BY>'\n" + groups +
           "\n\n  tip: did you mean 'tile'?"},
      {{"profile-query", "run.prof", "--kind", "idel"},
       "invalid value 'idel' for '--kind <KIND>'\n"
       "  [possible values: compute, exchange, synchronization, idle]\n\n"
       "  tip: did you mean 'idle'?"},
      {{"profile-export", "run.prof", "-o", "x", "--format", "cvs"},
       "invalid value 'cvs' for '--format <FORMAT>'\n  [possible values: trace, csv]\n\n"
       "  tip: did you mean 'csv'?"},
      {{"profile-diff", "a", "b", "--sort-by", "size"},
       "invalid value 'size' for '--sort-by <SORT_BY>'\n"
       "  [possible values: change, percent, name, base, new]"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    ASSERT_FALSE(parsed.ok()) << c.args[0];
    EXPECT_EQ(parsed.error().status, 2) << c.message;
    EXPECT_FALSE(parsed.error().to_stdout);
    EXPECT_EQ(parsed.error().text,
              "error: " + c.message + "\n\nFor more information, try '--help'.\n");
  }
}

}  // namespace
}  // namespace kiv_veded
