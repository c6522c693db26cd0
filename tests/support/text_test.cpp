#include "support/text.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/sha256.h"

namespace kiv_support {
namespace {

TEST(Hex, LowerCaseWithoutLeadingZeros) {
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(0x4C000), "0x4c000");
  EXPECT_EQ(hex(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string_view("nul\0", 4), "\"nul\\u{0}\""},
      {"esc\x1b del\x7f", "\"esc\\u{1b} del\\u{7f}\""},
      {"caf\xc3\xa9 '/'", "\"caf\xc3\xa9 '/'\""},
      // Line breaks by Unicode's reckoning (NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR): raw, they
      // would let a name start a forged line for a reader that splits lines that way.
      {"a\xc2\x85"
       "b",
       "\"a\\u{85}b\""},
      {"a\xe2\x80\xa8"
       "b",
       "\"a\\u{2028}b\""},
      {"a\xe2\x80\xa9"
       "b",
       "\"a\\u{2029}b\""},
      // Their neighbours are printable and pass as they are.
      {"\xe2\x80\xa7\xe2\x80\xb0", "\"\xe2\x80\xa7\xe2\x80\xb0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
  // The unquoted form escapes the same line breaks.
  std::string bare;
  append_control_escaped(bare, "x\xe2\x80\xa8y\xe2\x80\xa9z");
  EXPECT_EQ(bare, "x\\u{2028}y\\u{2029}z");
}

TEST(ListForm, CommaSpaceSeparatedInBrackets) {
  const std::vector<uint64_t> none;
  const std::vector<uint64_t> some{3, 1, 40};
  EXPECT_EQ(list_form(std::span<const uint64_t>(none)), "[]");
  EXPECT_EQ(list_form(std::span<const uint64_t>(some)), "[3, 1, 40]");
}

TEST(JsonString, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(json_string("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(json_string(std::string_view("\x01\x1f\0", 3)), "\"\\u0001\\u001f\\u0000\"");
  EXPECT_EQ(json_string("\x7f \xc3\xa9 </script>"), "\"\x7f \xc3\xa9 </script>\"");
}

// JSON for a script element: a string's content takes every JSON escape of append_json_escaped
// and "<", ">", "&" as well, byte for byte; a whole JSON text only the latter three.
TEST(ScriptSafeJson, StringEscapesAreTheJsonOnesPlusTheThreeScriptOnes) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    std::string want;
    switch (byte) {
      case '<':
        want = "\\u003c";
        break;
      case '>':
        want = "\\u003e";
        break;
      case '&':
        want = "\\u0026";
        break;
      default:
        append_json_escaped(want, text);
    }
    char out[6];
    const char* end = write_script_json_escaped(out, text);
    EXPECT_EQ(std::string(static_cast<const char*>(out), end), want) << "byte " << byte;
  }
  const std::string_view mixed = "a</script>&\"\n<!--\xe2\x80\xa8";
  std::string out(6 * mixed.size(), '\0');
  out.resize(static_cast<size_t>(write_script_json_escaped(out.data(), mixed) - out.data()));
  EXPECT_EQ(out, "a\\u003c/script\\u003e\\u0026\\\"\\n\\u003c!--\xe2\x80\xa8");
  EXPECT_EQ(write_script_json_escaped(out.data(), {}), out.data());

  std::string document;
  append_script_safe_json(document, R"({"a<b": "x&y</script>", "n": [1, 2], "e": "\n"})");
  EXPECT_EQ(document, R"({"a\u003cb": "x\u0026y\u003c/script\u003e", "n": [1, 2], "e": "\n"})");
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("ascii \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (std::string_view bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Utf8, ValidPrefixAndLossyFormReplaceEachMaximalIllFormedSubsequence) {
  const std::string_view fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    size_t valid_up_to;
    std::string lossy;
  } cases[] = {
      {"plain ascii text, longer than eight", 35, "plain ascii text, longer than eight"},
      {"caf\xc3\xa9", 5, "caf\xc3\xa9"},
      {"ab\xff", 2, "ab" + std::string(fffd)},
      // A truncated three-byte sequence is one subsequence, not two.
      {"\xe2\x82x", 0, std::string(fffd) + "x"},
      // A lead byte whose second byte is out of range: the lead alone is replaced.
      {"\xe0\x80\x80", 0, std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xed\xa0\x80", 0, std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xf0\x9f\x98", 0, std::string(fffd)},
      {"0123456789\xf4\x90", 10, "0123456789" + std::string(fffd) + std::string(fffd)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_up_to(c.in), c.valid_up_to) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(Sha256, MatchesKnownDigests) {
  auto digest = sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  Sha256 streamed;
  streamed.update(std::string_view("a"));
  streamed.update(std::string_view("bc"));
  EXPECT_EQ(streamed.finish(), digest);
}

}  // namespace
}  // namespace kiv_support
