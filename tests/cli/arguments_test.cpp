#include "cli/arguments.h"

#include <gtest/gtest.h>

namespace kiv_veded {
namespace {

TEST(ParseU32, AcceptsDecimalAndLowerCaseHexPrefix) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0x4C000", 0x4C000}, {"0x4c000", 0x4C000},       {"311296", 0x4C000},        {"+7", 7},
      {"0x+10", 0x10},      {"4294967295", 0xFFFFFFFF}, {"0xffffffff", 0xFFFFFFFF}, {"007", 7}};
  for (const auto& c : cases) {
    auto parsed = parse_u32(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseU32, RejectsWithTheIntegerParserMessages) {
  struct Case {
    const char* text;
    std::string_view message;
  } cases[] = {
      {"", kEmptyInteger},
      {"0x", kEmptyInteger},
      {"0X4C000", kInvalidDigit},
      {"-1", kInvalidDigit},
      {"+", kInvalidDigit},
      {"1_000", kInvalidDigit},
      {" 1", kInvalidDigit},
      {"++1", kInvalidDigit},
      {"0xg", kInvalidDigit},
      {"4294967296", kIntegerTooLarge},
      {"0x100000000", kIntegerTooLarge},
      {"99999999999x", kIntegerTooLarge},
  };
  for (const auto& c : cases) {
    auto parsed = parse_u32(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(ParseSymbol, SplitsAtTheFirstEquals) {
  auto empty_name = parse_symbol("=0x10");
  ASSERT_TRUE(empty_name.ok());
  EXPECT_EQ(empty_name->first, "");
  EXPECT_EQ(empty_name->second, 0x10u);
  EXPECT_EQ(parse_symbol("foo").error(), "expected NAME=ADDRESS");
  EXPECT_EQ(parse_symbol("foo=0x100000000").error(), kIntegerTooLarge);
  EXPECT_EQ(parse_symbol("a=b=c").error(), kInvalidDigit);
}

TEST(ParseNamedPath, PathKeepsLaterEquals) {
  auto named = parse_named_path("a=b=c");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->first, "a");
  EXPECT_EQ(named->second, "b=c");
  EXPECT_EQ(parse_named_path("ab").error(), "expected NAME=PATH");
  EXPECT_EQ(parse_named_path("=x").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("a=").error(), "expected non-empty NAME=PATH");
}

Arguments parse_ok(std::vector<std::string> args) {
  auto parsed = parse_command_line(std::move(args));
  if (!parsed) ADD_FAILURE() << parsed.error().text;
  return std::move(parsed).value();
}

std::string usage_error(std::vector<std::string> args) {
  auto parsed = parse_command_line(std::move(args));
  if (parsed) {
    ADD_FAILURE() << "parsed";
    return {};
  }
  EXPECT_EQ(parsed.error().status, 2);
  EXPECT_FALSE(parsed.error().to_stdout);
  return parsed.error().text;
}

TEST(CommandLine, ObjectLinkDefaultsAndRepeats) {
  auto args = parse_ok({"object-link", "a.o", "b.o", "-o", "out.bin", "--entry", "main", "--symbol",
                        "=0x10", "--symbol", "x=4096"});
  const auto& link = std::get<ObjectLink>(args.command);
  EXPECT_EQ(link.objects, (std::vector<std::string>{"a.o", "b.o"}));
  EXPECT_EQ(link.base, 0x4C000u);
  ASSERT_EQ(link.symbol.size(), 2u);
  EXPECT_EQ(link.symbol[0], (std::pair<std::string, uint32_t>("", 0x10)));
  EXPECT_EQ(link.symbol[1], (std::pair<std::string, uint32_t>("x", 4096)));
  for (const char* base : {"0x4C000", "311296"}) {
    auto given = parse_ok({"object-link", "a.o", "-o", "x", "--entry", "e", "--base", base});
    EXPECT_EQ(std::get<ObjectLink>(given.command).base, 0x4C000u);
  }
}

TEST(CommandLine, UsageErrorsNameTheArgumentAndReason) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  } cases[] = {
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--base", "0X4C000"},
       {"--base <BASE>", "invalid digit found in string"}},
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--base", "0x"},
       {"--base <BASE>", "cannot parse integer from empty string"}},
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--symbol", "foo"},
       {"--symbol <SYMBOL>", "expected NAME=ADDRESS"}},
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--symbol", "foo=0x100000000"},
       {"number too large to fit in target type"}},
      {{"object-link", "a.o", "-o", "x"}, {"--entry <ENTRY>"}},
      {{"load", "p", "b", "c", "--final-mark", "0x10"}, {"--final-mark <FINAL_MARK>"}},
      {{"load", "p", "b", "c", "--final-mark", "-1"}, {"--final-mark <FINAL_MARK>"}},
      {{"host-run", "p", "b", "c", "--input", "=x", "call"},
       {"--input <INPUT>", "expected non-empty NAME=PATH"}},
      {{"host-run", "p", "b", "c", "--output", "a=", "call"}, {"expected non-empty NAME=PATH"}},
      {{"host-run", "p", "b", "c"}, {"<CALLS>"}},
      {{"profile-query", "p", "--group-by", "file"},
       {"--group-by <GROUP_BY>", "kind, kernel, operation, phase, tile"}},
      {{"profile-query", "p", "--kind", "Compute"}, {"compute, exchange, synchronization, idle"}},
      {{"profile-query", "p", "--limit", "-1"}, {"--limit <LIMIT>"}},
      {{"package-inspect", "p", "--tile", "0x1"}, {"--tile <TILE>", "invalid digit"}},
      {{"object-inspect"}, {"<OBJECT>"}},
      {{"object-inspect", "a.o", "b.o"}, {"b.o"}},
      {{"frobnicate"}, {"frobnicate"}},
      {{"kernel-compile", "s.c", "out", "--sdk", "/sdk", "-O2"}, {"-O2"}},
  };
  for (const auto& c : cases) {
    std::string text = usage_error(c.args);
    for (const auto& fragment : c.fragments) {
      EXPECT_NE(text.find(fragment), std::string::npos) << text;
    }
    EXPECT_EQ(text.rfind("error: ", 0), 0u) << text;
  }
}

TEST(CommandLine, KernelFlagsOnlyAfterSeparator) {
  auto args = parse_ok({"kernel-compile", "src.c", "out", "--sdk", "/sdk", "--", "-O2", "-g"});
  const auto& compile = std::get<KernelCompile>(args.command);
  EXPECT_EQ(compile.flags, (std::vector<std::string>{"-O2", "-g"}));
  EXPECT_EQ(compile.sdk, "/sdk");
  EXPECT_FALSE(compile.name.has_value());
  auto none = parse_ok({"kernel-compile", "src.c", "out", "--sdk", "/sdk", "--name", "k"});
  EXPECT_TRUE(std::get<KernelCompile>(none.command).flags.empty());
  EXPECT_EQ(std::get<KernelCompile>(none.command).name, "k");
}

TEST(CommandLine, HostRunCollectsNamedPathsInOrder) {
  auto args = parse_ok({"host-run", "p.kiv", "boot.elf", "cfg.bin", "--input", "a=b=c", "--output",
                        "y=out.bin", "--input", "a=later", "first", "second"});
  const auto& run = std::get<HostRun>(args.command);
  EXPECT_EQ(run.device, "/dev/kiv0");
  ASSERT_EQ(run.input.size(), 2u);
  EXPECT_EQ(run.input[0].second, "b=c");
  EXPECT_EQ(run.input[1].second, "later");
  EXPECT_EQ(run.output[0].first, "y");
  EXPECT_EQ(run.calls, (std::vector<std::string>{"first", "second"}));
}

TEST(CommandLine, ProfileQueryDefaultsAndChoices) {
  auto defaults = parse_ok({"profile-query", "p.prof"});
  const auto& q = std::get<ProfileQuery>(defaults.command);
  EXPECT_EQ(q.group_by, ProfileGroup::Kernel);
  EXPECT_EQ(q.sort_by, ProfileSort::PhaseCycles);
  EXPECT_EQ(q.limit, 20u);
  EXPECT_FALSE(q.kind.has_value());
  EXPECT_FALSE(q.json);
  auto given = parse_ok({"profile-query", "p.prof", "--group-by", "tile", "--sort-by", "name",
                         "--kind", "idle", "--tile", "+3", "--tile", "1", "--phase", "2", "--limit",
                         "0", "--json", "--operation-contains", ""});
  const auto& g = std::get<ProfileQuery>(given.command);
  EXPECT_EQ(g.group_by, ProfileGroup::Tile);
  EXPECT_EQ(g.sort_by, ProfileSort::Name);
  EXPECT_EQ(g.kind, ProfileKind::Idle);
  EXPECT_EQ(g.tile, (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(g.phase, (std::vector<uint32_t>{2}));
  EXPECT_EQ(g.limit, 0u);
  EXPECT_TRUE(g.json);
  EXPECT_EQ(g.operation_contains, "");
}

TEST(CommandLine, HelpAndVersion) {
  auto version = parse_command_line({"--version"});
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_TRUE(version.error().to_stdout);
  EXPECT_EQ(version.error().text, "kiv-cli 0.1.0\n");
  EXPECT_EQ(parse_command_line({"-V"}).error().text, "kiv-cli 0.1.0\n");

  auto empty = parse_command_line({});
  EXPECT_EQ(empty.error().status, 2);
  EXPECT_FALSE(empty.error().to_stdout);
  EXPECT_NE(empty.error().text.find("object-inspect"), std::string::npos);

  auto help = parse_command_line({"object-link", "--help"});
  EXPECT_EQ(help.error().status, 0);
  EXPECT_TRUE(help.error().to_stdout);
  for (const char* name : {"--base", "BASE", "0x4c000", "--symbol", "OUTPUT"}) {
    EXPECT_NE(help.error().text.find(name), std::string::npos) << name;
  }
  auto query_help = parse_command_line({"profile-query", "-h"});
  EXPECT_NE(query_help.error().text.find("phase-cycles, work-cycles"), std::string::npos);
}

}  // namespace
}  // namespace kiv_veded

namespace kiv_veded {
namespace {

TEST(CommandLine, SdkFallsBackToTheEnvironment) {
  unsetenv("TAMBER_SDK_ENABLED");
  std::string missing = usage_error({"kernel-compile", "src.c", "out"});
  EXPECT_NE(missing.find("--sdk <SDK>"), std::string::npos) << missing;
  setenv("TAMBER_SDK_ENABLED", "/opt/tamber", 1);
  auto from_env = parse_ok({"kernel-compile", "src.c", "out"});
  EXPECT_EQ(std::get<KernelCompile>(from_env.command).sdk, "/opt/tamber");
  auto given = parse_ok({"kernel-compile", "src.c", "out", "--sdk", "/mine"});
  EXPECT_EQ(std::get<KernelCompile>(given.command).sdk, "/mine");
  unsetenv("TAMBER_SDK_ENABLED");
}

}  // namespace
}  // namespace kiv_veded
