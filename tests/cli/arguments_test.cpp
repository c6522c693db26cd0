/*
 * Tests parse_command_line, which turns an argument vector either into an Arguments value holding
 * one subcommand's struct in a variant, or into an error carrying text, an exit status and whether
 * it goes to standard output. parse_ok and usage_error wrap the call for the two outcomes. Tables
 * of cases then pin the defaults, repeated options, value checks, help and version output and the
 * exact wording of each kind of usage error.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

namespace kiv_veded {
namespace {

// The parser's error text is recorded as a non-fatal failure, so a refused case shows why it was
// refused.
Arguments parse_ok(std::vector<std::string> args) {
  auto parsed = parse_command_line(std::move(args));
  if (!parsed) ADD_FAILURE() << parsed.error().text;
  return std::move(parsed).value();
}

// Every usage error must exit with status 2 and go to standard error; on an unexpected success
// this returns an empty text, so the caller's text checks fail as well.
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
  // The first --symbol has an empty name and a hexadecimal address; the second a decimal one. Both
  // are kept, in the order given.
  auto args = parse_ok({"object-link", "a.o", "b.o", "-o", "out.bin", "--entry", "main", "--symbol",
                        "=0x10", "--symbol", "x=4096"});
  const auto& link = std::get<ObjectLink>(args.command);
  EXPECT_EQ(link.objects, (std::vector<std::string>{"a.o", "b.o"}));
  // With no --base the link base is 0x4C000.
  EXPECT_EQ(link.base, 0x4C000u);
  ASSERT_EQ(link.symbol.size(), 2u);
  EXPECT_EQ(link.symbol[0], (std::pair<std::string, uint32_t>("", 0x10)));
  EXPECT_EQ(link.symbol[1], (std::pair<std::string, uint32_t>("x", 4096)));
  // 0x4C000 is 311296, so the hexadecimal and decimal spellings must give the same base.
  for (const char* base : {"0x4C000", "311296"}) {
    auto given = parse_ok({"object-link", "a.o", "-o", "x", "--entry", "e", "--base", base});
    EXPECT_EQ(std::get<ObjectLink>(given.command).base, 0x4C000u);
  }
}

// Each case names only fragments that must appear in the text, not the whole text. Among them: an
// upper-case "0X" prefix is refused while "0x" is accepted; "0x" with no digits is an empty
// number; 0x100000000 is 2^32, one past what the uint32_t address holds; and --tile takes decimal
// only, even though --base takes hexadecimal.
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
  // For each case, every fragment must appear somewhere in the text.
  for (const auto& c : cases) {
    std::string text = usage_error(c.args);
    for (const auto& fragment : c.fragments) {
      EXPECT_NE(text.find(fragment), std::string::npos) << text;
    }
    // rfind with position 0 finds "error: " only at the very start, so this checks the prefix.
    EXPECT_EQ(text.rfind("error: ", 0), 0u) << text;
  }
}

// The exact texts of every kind of usage error. Most are CLI11's messages reworded by matching
// their English text, so a CLI11 upgrade that changes its wording fails here rather than
// changing what users see.
TEST(CommandLine, UsageErrorTextsStayAsTheyAre) {
  // The prefix shared by every missing-argument message; the missing name follows after a
  // two-space indent.
  const std::string missing = "the following required arguments were not provided:\n  ";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"--frob"}, "unexpected argument '--frob' found"},
      {{"object-inspect"}, missing + "<OBJECT>"},
      {{"object-link"}, missing + "<OBJECTS>..."},
      {{"host-run", "p", "b", "c"}, missing + "<CALLS>..."},
      {{"load", "p", "b"}, missing + "<CONFIGURATION>"},
      {{"object-link", "a.o"}, missing + "--output <OUTPUT>"},
      {{"object-link", "a.o", "-o", "x"}, missing + "--entry <ENTRY>"},
      {{"object-link", "a.o", "-o"},
       "a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"object-link", "a.o", "-o", "x", "--entry"},
       "a value is required for '--entry <ENTRY>' but none was supplied"},
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--symbol"},
       "a value is required for '--symbol <SYMBOL>' but none was supplied"},
      // profile-diff has a --base of its own; each subcommand names its own options.
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--base"},
       "a value is required for '--base <BASE>' but none was supplied"},
      {{"object-inspect", "a", "b"}, "unexpected argument 'b' found"},
      {{"object-inspect", "--nope", "a"}, "unexpected argument '--nope' found"},
      {{"host-run", "p", "b", "c", "call", "--nope"}, "unexpected argument '--nope' found"},
      {{"kernel-compile", "s.c", "out", "--sdk", "/s", "-O2"}, "unexpected argument '-O2' found"},
      {{"load", "p", "b", "c", "--final-mark", "0x10"},
       "invalid value '0x10' for '--final-mark <FINAL_MARK>': invalid digit found in string"},
      {{"profile-query", "p", "--kind", "Compute"},
       "invalid value 'Compute' for '--kind <KIND>'\n"
       "  [possible values: compute, exchange, synchronization, idle]\n\n"
       "  tip: did you mean 'compute'?"},
      {{"object-link", "a.o", "-o", "x", "--entry", "\xff"}, "invalid UTF-8 was detected"},
  };
  // The whole text is "error: ", the message, then the fixed hint ending in a line feed.
  for (const auto& c : cases) {
    EXPECT_EQ(usage_error(c.args),
              "error: " + c.message + "\n\nFor more information, try '--help'.\n");
  }
}

// Everything after "--" is passed on as kernel flags exactly as written; the tables above show
// that "-O2" without the separator is an unexpected argument.
TEST(CommandLine, KernelFlagsOnlyAfterSeparator) {
  auto args = parse_ok({"kernel-compile", "src.c", "out", "--sdk", "/sdk", "--", "-O2", "-g"});
  const auto& compile = std::get<KernelCompile>(args.command);
  EXPECT_EQ(compile.flags, (std::vector<std::string>{"-O2", "-g"}));
  EXPECT_EQ(compile.sdk, "/sdk");
  // No --name leaves the name unset rather than empty.
  EXPECT_FALSE(compile.name.has_value());
  auto none = parse_ok({"kernel-compile", "src.c", "out", "--sdk", "/sdk", "--name", "k"});
  EXPECT_TRUE(std::get<KernelCompile>(none.command).flags.empty());
  EXPECT_EQ(std::get<KernelCompile>(none.command).name, "k");
}

// A repeated --input is kept once per use, in order, even with the same name. Only the first "="
// splits name from path, so "a=b=c" gives path "b=c".
TEST(CommandLine, HostRunCollectsNamedPathsInOrder) {
  auto args = parse_ok({"host-run", "p.kiv", "boot.elf", "cfg.bin", "--input", "a=b=c", "--output",
                        "y=out.bin", "--input", "a=later", "first", "second"});
  const auto& run = std::get<HostRun>(args.command);
  // With no device option the device path defaults to /dev/kiv0.
  EXPECT_EQ(run.device, "/dev/kiv0");
  ASSERT_EQ(run.input.size(), 2u);
  EXPECT_EQ(run.input[0].second, "b=c");
  EXPECT_EQ(run.input[1].second, "later");
  EXPECT_EQ(run.output[0].first, "y");
  EXPECT_EQ(run.calls, (std::vector<std::string>{"first", "second"}));
}

// The defaults must equal a default-constructed Query with only its limit set to 20.
TEST(CommandLine, ProfileQueryDefaultsAndChoices) {
  auto defaults = parse_ok({"profile-query", "p.prof"});
  const auto& q = std::get<ProfileQuery>(defaults.command);
  kiv_profile::Query want;
  want.limit = 20;
  EXPECT_EQ(q.query, want);
  EXPECT_FALSE(q.json);
  // "+3" is read as tile 3. "--limit 0" means no limit. An empty --operation-contains is kept as
  // an empty string rather than treated as absent.
  auto given = parse_ok({"profile-query", "p.prof", "--group-by", "tile", "--sort-by", "name",
                         "--kind", "idle", "--tile", "+3", "--tile", "1", "--phase", "2", "--limit",
                         "0", "--json", "--operation-contains", ""});
  const auto& g = std::get<ProfileQuery>(given.command);
  EXPECT_EQ(g.query.group_by, kiv_profile::GroupBy::Tile);
  EXPECT_EQ(g.query.sort_by, kiv_profile::SortBy::Name);
  EXPECT_EQ(g.query.steps.kind, kiv_profile::StepKind::Idle);
  // The tiles form a set, so "+3" then "1" compares equal to {1, 3} whatever order they were given
  // in.
  EXPECT_EQ(g.query.samples.tiles, (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(g.query.steps.phases, (std::set<uint32_t>{2}));
  // A limit of 0 is stored as no limit at all (nullopt), not as zero.
  EXPECT_FALSE(g.query.limit.has_value());
  EXPECT_TRUE(g.json);
  EXPECT_EQ(g.query.steps.operation_contains, "");
}

TEST(CommandLine, HelpAndVersion) {
  // --version is returned as an error with status 0 bound for standard output, so the caller
  // prints it and exits successfully; -V gives the same text.
  auto version = parse_command_line({"--version"});
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_TRUE(version.error().to_stdout);
  EXPECT_EQ(version.error().text, "kiv-cli 0.1.0\n");
  EXPECT_EQ(parse_command_line({"-V"}).error().text, "kiv-cli 0.1.0\n");

  // No arguments at all is a usage error with status 2 whose text lists the subcommands.
  auto empty = parse_command_line({});
  EXPECT_EQ(empty.error().status, 2);
  EXPECT_FALSE(empty.error().to_stdout);
  EXPECT_NE(empty.error().text.find("object-inspect"), std::string::npos);

  auto help = parse_command_line({"object-link", "--help"});
  EXPECT_EQ(help.error().status, 0);
  EXPECT_TRUE(help.error().to_stdout);
  // Help for a subcommand names its options, their value names and the default base written in
  // lower-case hexadecimal.
  for (const char* name : {"--base", "BASE", "0x4c000", "--symbol", "OUTPUT"}) {
    EXPECT_NE(help.error().text.find(name), std::string::npos) << name;
  }
  auto query_help = parse_command_line({"profile-query", "-h"});
  EXPECT_NE(query_help.error().text.find("phase-cycles, work-cycles"), std::string::npos);
}

// The variable is cleared at the start so the missing --sdk error shows up, and cleared again at
// the end so no later test in the process sees it. A --sdk given on the command line wins over the
// environment.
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

// std::tie gives a tuple of references, so two ProfileDiff values compare member by member over
// exactly these fields, and a failure prints them all.
auto fields(const ProfileDiff& d) {
  return std::tie(d.base, d.new_profile, d.base_runs, d.new_runs, d.query, d.options.metric,
                  d.options.order, d.options.limit, d.options.threshold_percent,
                  d.options.min_cycles, d.fail_on_regression, d.json, d.html, d.markdown, d.junit);
}

// The command line's default is 20 groups.
ProfileDiff diff_of(std::string base, std::string new_profile) {
  // Every field other than the two paths and the limit keeps its default, so each expected value
  // states only what its arguments change.
  ProfileDiff d;
  d.base = std::move(base);
  d.new_profile = std::move(new_profile);
  d.options.limit = 20;
  return d;
}

TEST(CommandLine, ProfileDiffOptions) {
  // The expected result of the case that sets every option. The --base and --new runs come out in
  // the order they were given, even when they are interleaved with the positional paths.
  ProfileDiff all = diff_of("a.prof", "b.prof");
  all.base_runs = {"a2.prof", "a3.prof"};
  all.new_runs = {"b2.prof"};
  all.query.group_by = kiv_profile::GroupBy::Metadata;
  all.query.steps.kind = kiv_profile::StepKind::Exchange;
  all.query.steps.kernel = "matmul";
  all.query.steps.operation_contains = "conv";
  all.query.samples.tiles = {4, 2};
  all.query.steps.phases = {1};
  // "--metadata stage" without "=" gives a filter whose value is nullopt, unlike "layer=3".
  all.query.steps.metadata = {{"layer", "3"}, {"stage", std::nullopt}};
  all.query.metadata_key = "layer";
  all.options.order = kiv_profile::DiffOrder::Percent;
  // "--limit 0" means no limit, so the expected limit is cleared rather than set to 0.
  all.options.limit.reset();
  all.options.threshold_percent = 0.5;
  all.options.min_cycles = 0;
  all.fail_on_regression = true;
  all.json = true;
  all.html = "diff.html";
  all.markdown = "summary.md";
  all.junit = "report.xml";

  // Checks that "--sort-by new" and a threshold with a leading "+" are accepted.
  ProfileDiff later_sides = diff_of("a.prof", "b.prof");
  later_sides.options.order = kiv_profile::DiffOrder::New;
  later_sides.options.threshold_percent = 12.25;

  struct Case {
    std::vector<std::string> args;
    ProfileDiff expected;
  } cases[] = {
      {{"profile-diff", "a.prof", "b.prof"}, diff_of("a.prof", "b.prof")},
      {{"profile-diff",
        "a.prof",
        "--base",
        "a2.prof",
        "b.prof",
        "--new",
        "b2.prof",
        "--base",
        "a3.prof",
        "--group-by",
        "metadata",
        "--kind",
        "exchange",
        "--kernel",
        "matmul",
        "--operation-contains",
        "conv",
        "--tile",
        "4",
        "--tile",
        "2",
        "--phase",
        "1",
        "--metadata",
        "layer=3",
        "--metadata",
        "stage",
        "--metadata-key",
        "layer",
        "--sort-by",
        "percent",
        "--limit",
        "0",
        "--threshold",
        "0.5",
        "--min-cycles",
        "0",
        "--fail-on-regression",
        "--json",
        "--html",
        "diff.html",
        "--markdown",
        "summary.md",
        "--junit",
        "report.xml"},
       all},
      {{"profile-diff", "a.prof", "b.prof", "--sort-by", "new", "--threshold", "+12.25"},
       later_sides},
  };
  // The argument count is streamed with each failure because it differs between the three cases
  // and so tells which one failed.
  for (const auto& c : cases) {
    auto args = parse_ok(c.args);
    // ASSERT stops this case before std::get, which would throw if the parse gave another
    // subcommand.
    ASSERT_TRUE(std::holds_alternative<ProfileDiff>(args.command)) << c.args.size();
    EXPECT_EQ(fields(std::get<ProfileDiff>(args.command)), fields(c.expected)) << c.args.size();
  }
}

// With no options there are no metadata filters, no metadata key, no offset and a sample limit of
// 0.
TEST(CommandLine, ProfileQueryMetadataAndSampleOptions) {
  auto defaults = parse_ok({"profile-query", "p.prof"});
  const auto& d = std::get<ProfileQuery>(defaults.command);
  EXPECT_TRUE(d.query.steps.metadata.empty());
  EXPECT_FALSE(d.query.metadata_key.has_value());
  EXPECT_FALSE(d.query.samples.at_offset.has_value());
  EXPECT_EQ(d.query.sample_limit, 0u);

  // "empty=" gives an empty-string value, unlike "tag", which gives nullopt. 18446744073709551615
  // is UINT64_MAX, the largest offset accepted; the test below shows that one more is refused.
  auto given = parse_ok({"profile-query", "p.prof", "--metadata", "layer=3", "--metadata", "tag",
                         "--metadata", "empty=", "--metadata-key", "layer", "--at-offset",
                         "18446744073709551615", "--samples", "5", "--group-by", "metadata"});
  const auto& g = std::get<ProfileQuery>(given.command);
  const std::vector<kiv_profile::MetadataFilter> filters = {
      {"layer", "3"}, {"tag", std::nullopt}, {"empty", ""}};
  EXPECT_EQ(g.query.steps.metadata, filters);
  EXPECT_EQ(g.query.metadata_key, "layer");
  EXPECT_EQ(g.query.samples.at_offset, UINT64_MAX);
  EXPECT_EQ(g.query.sample_limit, 5u);
  EXPECT_EQ(g.query.group_by, kiv_profile::GroupBy::Metadata);
}

// Each option left out stays nullopt. An output named "x.gz" with "--compress none" still records
// None, so an explicit choice is recorded as given whatever the file name.
TEST(CommandLine, ProfileExportFormatCompressionAndLabel) {
  struct Case {
    std::vector<std::string> args;
    std::optional<ExportFormat> format;
    std::optional<std::string> label;
    std::optional<ExportCompression> compression;
  } cases[] = {
      {{"profile-export", "p", "-o", "x"}, std::nullopt, std::nullopt, std::nullopt},
      {{"profile-export", "p", "-o", "x", "--format", "csv"},
       ExportFormat::Csv,
       std::nullopt,
       std::nullopt},
      {{"profile-export", "p", "-o", "x", "--format", "trace", "--label", "run 2"},
       ExportFormat::Trace,
       "run 2",
       std::nullopt},
      {{"profile-export", "p", "-o", "x", "--compress", "zstd"},
       std::nullopt,
       std::nullopt,
       ExportCompression::Zstd},
      {{"profile-export", "p", "-o", "x.gz", "--compress", "none"},
       std::nullopt,
       std::nullopt,
       ExportCompression::None},
      {{"profile-export", "p", "-o", "x", "--compress", "gzip"},
       std::nullopt,
       std::nullopt,
       ExportCompression::Gzip},
  };
  // Each case compares all three optional fields, so an option that is set by mistake fails as
  // well.
  for (const auto& c : cases) {
    auto args = parse_ok(c.args);
    const auto& e = std::get<ProfileExport>(args.command);
    EXPECT_EQ(e.format, c.format);
    EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.compression, c.compression);
  }
}

// The threshold accepts only a plain non-negative decimal: a minus sign, an exponent, "inf" and an
// empty value are all refused, while "+12.25" above is accepted. With --group-by metadata,
// --metadata-key becomes a required argument, and the error adds a tip.
TEST(CommandLine, NewOptionsRefuseBadValues) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"profile-diff", "a", "b", "--threshold", "-1"},
       "invalid value '-1' for '--threshold <THRESHOLD>': invalid decimal number"},
      {{"profile-diff", "a", "b", "--threshold", "1e3"},
       "invalid value '1e3' for '--threshold <THRESHOLD>': invalid decimal number"},
      {{"profile-diff", "a", "b", "--threshold", "inf"},
       "invalid value 'inf' for '--threshold <THRESHOLD>': invalid decimal number"},
      {{"profile-diff", "a", "b", "--threshold", ""},
       "invalid value '' for '--threshold <THRESHOLD>': cannot parse number from empty string"},
      {{"profile-diff", "a", "b", "--min-cycles", "-1"},
       "invalid value '-1' for '--min-cycles <MIN_CYCLES>': invalid digit found in string"},
      {{"profile-diff", "a", "b", "--limit", "0x10"},
       "invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string"},
      {{"profile-diff", "a", "b", "--sort-by", "size"},
       "invalid value 'size' for '--sort-by <SORT_BY>'\n"
       "  [possible values: change, percent, name, base, new]"},
      {{"profile-diff", "a", "b", "--group-by", "sample"},
       "invalid value 'sample' for '--group-by <GROUP_BY>'\n"
       "  [possible values: kind, kernel, operation, phase, tile, metadata]"},
      {{"profile-diff", "a"}, "the following required arguments were not provided:\n  <NEW>"},
      {{"profile-diff", "a", "b", "--html"},
       "a value is required for '--html <HTML>' but none was supplied"},
      {{"profile-diff", "a", "b", "--metadata", "k=\xff"}, "invalid UTF-8 was detected"},
      {{"profile-query", "p", "--at-offset", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--at-offset <AT_OFFSET>': number too large to "
       "fit in target type"},
      {{"profile-query", "p", "--samples", "-1"},
       "invalid value '-1' for '--samples <SAMPLES>': invalid digit found in string"},
      {{"profile-query", "p", "--group-by", "metadata"},
       "the following required arguments were not provided:\n  --metadata-key <METADATA_KEY>\n\n"
       "  tip: '--group-by metadata' groups by the entry this names"},
      {{"profile-diff", "a", "b", "--group-by", "metadata"},
       "the following required arguments were not provided:\n  --metadata-key <METADATA_KEY>\n\n"
       "  tip: '--group-by metadata' groups by the entry this names"},
      {{"profile-export", "p", "-o", "x", "--format", "json"},
       "invalid value 'json' for '--format <FORMAT>'\n  [possible values: trace, csv]"},
  };
  // As above, the whole text must match exactly, including the prefix and the trailing hint.
  for (const auto& c : cases) {
    EXPECT_EQ(usage_error(c.args),
              "error: " + c.message + "\n\nFor more information, try '--help'.\n");
  }
}

}  // namespace
}  // namespace kiv_veded
