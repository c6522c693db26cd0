// profile-diff as a process: the result lines and the gate's exit status, the JSON document,
// runs given with --base and --new, warnings, the page, and the failures of unreadable runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "support/file.h"
#include "tests/profile/run_steps.h"
#include "tests/testkit/run_process.h"
#include "tools/profile_writer.h"

namespace {

using kiv_testkit::on_tiles;
using kiv_testkit::quiet;
using kiv_testkit::read_text;
using kiv_testkit::run_cli;
using kiv_testkit::slower;
using kiv_testkit::Steps;
using kiv_testkit::TempDir;
using kiv_testkit::write;

// Runs of steps as profile files.
std::vector<uint8_t> profile_of(const Steps& steps) {
  // The steps become a draft and the draft becomes a profile file's bytes, so each test hands the
  // command real files rather than anything in memory.
  return kiv_fixtures::write_profile(kiv_testkit::draft_of(steps));
}

// `tiles` tiles each running "attn" then "mlp_up" (then `extra`) from cycle 0; mlp_up on
// `slow_tile` lasts `slow_by` cycles longer.
std::vector<uint8_t> two_operations(uint32_t slow_tile = 0, uint32_t slow_by = 0,
                                    uint32_t tiles = 4, const std::string& extra = "") {
  // Each tile runs attn for 50000 cycles and then mlp_up for 100000, so a run spans 150000 cycles
  // and, on four tiles, attn's work is 4 × 50000 = 200000 and mlp_up's is 400000.
  std::vector<std::pair<std::string, uint32_t>> list = {{"attn", 50'000}, {"mlp_up", 100'000}};
  // The extra step adds 10000 cycles per tile after mlp_up, which on four tiles is the 40000 of
  // work that the "gone" group reports.
  if (!extra.empty()) list.emplace_back(extra, 10'000);
  // With the defaults slow_by is 0, so the mlp_up steps stay equal on every tile and two calls
  // with the same arguments give equal profiles.
  return profile_of(slower(on_tiles(tiles, list), slow_tile, "mlp_up", slow_by));
}

TEST(ProfileDiff, AProfileAgainstItselfIsUnchangedAndPassesTheGate) {
  TempDir dir;
  const std::string p = write(dir, "p.prof", two_operations());
  // The empty string stands for "no flag", which lets the same expected output be checked with and
  // without the gate.
  for (const char* gate : {"", "--fail-on-regression"}) {
    std::vector<std::string> args = {"profile-diff", p, p, "--group-by", "operation"};
    if (*gate) args.push_back(gate);
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, 0) << r.err;
    // matched=8 counts four tiles times two steps; imbalance is 1.00 because every tile takes the
    // same time; p is "-" with one run a side.
    EXPECT_EQ(r.out,
              "side=base runs=1 spanCycles=150000 matched=8\n"
              "side=new runs=1 spanCycles=150000 matched=8\n"
              "total status=unchanged baseSpan=150000 newSpan=150000 change=+0 percent=+0.00 "
              "p=-\n"
              "name=\"attn\" status=unchanged metric=critical change=+0 percent=+0.00 p=- "
              "baseCritical=50000 newCritical=50000 baseSpan=50000 newSpan=50000 "
              "baseWork=200000 newWork=200000 baseImbalance=1.00 newImbalance=1.00 "
              "baseCriticalTile=0 newCriticalTile=0\n"
              "name=\"mlp_up\" status=unchanged metric=critical change=+0 percent=+0.00 p=- "
              "baseCritical=100000 newCritical=100000 baseSpan=100000 newSpan=100000 "
              "baseWork=400000 newWork=400000 baseImbalance=1.00 newImbalance=1.00 "
              "baseCriticalTile=0 newCriticalTile=0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Tile 2's mlp_up grows from 100000 to 110000 cycles, so critical is +10.00 %, work is 410000,
// imbalance is 110000 / (410000 / 4 = 102500) ≈ 1.07, and the run's span goes from 150000 to
// 160000, which is +6.67 %.
TEST(ProfileDiff, ARegressionOnOneTileFailsTheGate) {
  TempDir dir;
  const std::string base = write(dir, "base.prof", two_operations());
  const std::string slow = write(dir, "new.prof", two_operations(2, 10'000));
  const std::string mlp =
      "name=\"mlp_up\" status=regressed metric=critical change=+10000 percent=+10.00 p=- "
      "baseCritical=100000 newCritical=110000 baseSpan=100000 newSpan=110000 baseWork=400000 "
      "newWork=410000 baseImbalance=1.00 newImbalance=1.07 baseCriticalTile=0 "
      "newCriticalTile=2\n";
  const std::string attn =
      "name=\"attn\" status=unchanged metric=critical change=+0 percent=+0.00 p=- "
      "baseCritical=50000 newCritical=50000 baseSpan=50000 newSpan=50000 baseWork=200000 "
      "newWork=200000 baseImbalance=1.00 newImbalance=1.00 baseCriticalTile=0 "
      "newCriticalTile=0\n";
  const std::string header =
      "side=base runs=1 spanCycles=150000 matched=8\n"
      "side=new runs=1 spanCycles=160000 matched=8\n"
      "total status=regressed baseSpan=150000 newSpan=160000 change=+10000 percent=+6.67 p=-\n";
  struct Case {
    std::vector<std::string> extra;
    int status;
  };
  // Without --fail-on-regression a regression still exits 0; only the gate turns it into status 3.
  const Case cases[] = {{{}, 0}, {{"--fail-on-regression"}, 3}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"profile-diff", base, slow, "--group-by", "operation"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, c.status) << r.err;
    // The regressed mlp_up line comes ahead of the unchanged attn line, unlike the first test,
    // where both are unchanged and attn leads.
    EXPECT_EQ(r.out, header + mlp + attn);
  }
  // The improvement the other way round does not fail the gate.
  auto r = run_cli({"profile-diff", slow, base, "--group-by", "operation", "--fail-on-regression"},
                   quiet());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("name=\"mlp_up\" status=improved"), std::string::npos) << r.out;
}

// Steps back to back on `tiles` tiles from cycle 0; `slower` lengthens one step on one tile.
std::vector<uint8_t> steps_profile(const std::vector<std::pair<std::string, uint32_t>>& steps,
                                   uint32_t tiles, uint32_t slow_tile = 0,
                                   const std::string& slow_step = "", uint32_t by = 0) {
  return profile_of(slower(on_tiles(tiles, steps), slow_tile, slow_step, by));
}

// Lengthening attn on tile 2 by 3000 cycles makes mlp and norm start 3000 later on that tile
// without lasting longer, so by critical or work they are unchanged but marked shifted. The total
// goes from 80000 to 83000, which is +3.75 %.
TEST(ProfileDiff, TheStepThatGotSlowerIsNamedNotThoseThatStartedLater) {
  TempDir dir;
  const std::vector<std::pair<std::string, uint32_t>> four = {
      {"embed", 20'000}, {"attn", 10'000}, {"mlp", 40'000}, {"norm", 10'000}};
  const std::string base = write(dir, "base.prof", steps_profile(four, 4));
  const std::string next = write(dir, "new.prof", steps_profile(four, 4, 2, "attn", 3'000));
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> want;  // the group lines' names and statuses, in order
  };
  // By span, attn goes from 10000 to 13000 (+30 %), norm from 10000 to 13000 (+30 %) and mlp from
  // 40000 to 43000 (+7.5 %), while embed is unchanged, which gives the percent order in the third
  // case.
  const Case cases[] = {
      {{},
       {"attn regressed", "embed unchanged", "mlp unchanged shifted", "norm unchanged shifted"}},
      {{"--sort-by", "percent"},
       {"attn regressed", "embed unchanged", "mlp unchanged shifted", "norm unchanged shifted"}},
      {{"--metric", "span", "--sort-by", "percent"},
       {"attn regressed", "norm regressed shifted", "mlp regressed shifted", "embed unchanged"}},
      {{"--metric", "work"},
       {"attn regressed", "embed unchanged", "mlp unchanged shifted", "norm unchanged shifted"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"profile-diff", base,        next,
                                     "--group-by",   "operation", "--fail-on-regression"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, 3) << r.err;
    std::vector<std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Only group lines begin with name=; the side, total and warning lines are skipped.
      if (line.rfind("name=", 0) != 0) continue;
      // The name lies between the quote that follows `name="` (six characters) and the next quote.
      const std::string name = line.substr(6, line.find('"', 6) - 6);
      const size_t status = line.find(" status=") + 8;
      std::string entry = name + " " + line.substr(status, line.find(' ', status) - status);
      // "shifted" is looked for only as the line's last word.
      if (line.size() >= 8 && line.compare(line.size() - 8, 8, " shifted") == 0)
        entry += " shifted";
      got.push_back(entry);
    }
    EXPECT_EQ(got, c.want) << r.out;
    EXPECT_NE(r.out.find("total status=regressed baseSpan=80000 newSpan=83000 change=+3000 "
                         "percent=+3.75 p=-\n"),
              std::string::npos)
        << r.out;
  }
}

// A group present only in base reads as removed, with "-" for each new value; its change is
// -10000, or -100.00 % of base's 10000. The other way round it is added, and percent is "-"
// because there is no base value to divide by.
TEST(ProfileDiff, AGroupOnOneSideReadsAsSplittableValues) {
  TempDir dir;
  const std::string base = write(dir, "base.prof", two_operations(0, 0, 4, "gone"));
  const std::string next = write(dir, "new.prof", two_operations(0, 0, 4));
  auto r = run_cli({"profile-diff", base, next, "--group-by", "operation"}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("name=\"gone\" status=removed metric=critical change=-10000 "
                       "percent=-100.00 p=- baseCritical=10000 newCritical=- baseSpan=10000 "
                       "newSpan=- baseWork=40000 newWork=- baseImbalance=1.00 newImbalance=- "
                       "baseCriticalTile=0 newCriticalTile=-\n"),
            std::string::npos)
      << r.out;
  r = run_cli({"profile-diff", next, base, "--group-by", "operation"}, quiet());
  EXPECT_NE(r.out.find("name=\"gone\" status=added metric=critical change=+10000 percent=- "
                       "p=- baseCritical=- newCritical=10000 "),
            std::string::npos)
      << r.out;
}

// The fixed seed makes the noise repeat from one test run to the next; each step gets 0 to 150
// cycles of it, while op107 (i == 7) takes 22000 cycles instead of 20000, which is 10 % more.
TEST(ProfileDiff, TenRunsASideFindOneSlowerStepAmongTwenty) {
  TempDir dir;
  std::mt19937 random(99);
  std::uniform_int_distribution<uint32_t> noise(0, 150);
  // Twenty steps of about 20000 cycles on two tiles; op107 is 10 % slower on the new side.
  const auto run = [&](const std::string& name, bool slower) {
    std::vector<std::pair<std::string, uint32_t>> steps;
    for (int i = 0; i < 20; ++i) {
      const std::string op = "op" + std::to_string(100 + i);
      steps.push_back({op, (slower && i == 7 ? 22'000 : 20'000) + noise(random)});
    }
    return write(dir, name, steps_profile(steps, 2));
  };
  // Both rounds draw from the same generator, so the second round's noise differs from the
  // first's, and with noise alone the gate must still pass.
  for (const bool slower : {true, false}) {
    SCOPED_TRACE(slower ? "one step slower" : "noise alone");
    // The first pair of runs is given as plain arguments and the other nine pairs follow as --base
    // and --new.
    std::vector<std::string> args = {"profile-diff", run("b0", false), run("n0", slower)};
    for (int i = 1; i < 10; ++i) {
      args.insert(args.end(), {"--base", run("b" + std::to_string(i), false), "--new",
                               run("n" + std::to_string(i), slower)});
    }
    args.insert(args.end(), {"--group-by", "operation", "--fail-on-regression", "--limit", "1"});
    auto r = run_cli(args, quiet());
    EXPECT_EQ(r.status, slower ? 3 : 0) << r.out;
    // With ten runs a side, no significance warning is expected.
    EXPECT_EQ(r.out.find("warning="), std::string::npos) << r.out;
    if (slower) {
      EXPECT_NE(r.out.find("name=\"op107\" status=regressed"), std::string::npos);
    }
  }
}

// Base has four tiles and the extra "gone" step, so its span is 50000 + 100000 + 10000 = 160000.
// New has three tiles, which gives 3 × 2 = 6 matched samples and a warning that one tile is only
// in base. Its mlp_up work is 3 × 100000 + 10000 = 310000.
TEST(ProfileDiff, JsonDocument) {
  TempDir dir;
  const std::string base = write(dir, "base.prof", two_operations(0, 0, 4, "gone"));
  const std::string next = write(dir, "new.prof", two_operations(2, 10'000, 3));
  auto r = run_cli(
      {"profile-diff", base, next, "--group-by", "operation", "--json", "--sort-by", "name"},
      quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  // nlohmann orders members by key; the writer's order is checked on the text.
  EXPECT_EQ(r.out.substr(0, r.out.find("\"base\"")),
            "{\n  \"version\": 2,\n  \"groupBy\": \"operation\",\n  \"metric\": "
            "\"critical\",\n  ");
  EXPECT_EQ(doc["base"]["paths"], nlohmann::json::array({base}));
  EXPECT_EQ(doc["base"]["spanCycles"], nlohmann::json::array({160000}));
  EXPECT_EQ(doc["new"]["matchedSampleCounts"], nlohmann::json::array({6}));
  EXPECT_EQ(doc["warnings"],
            nlohmann::json::array(
                {"base and new differ in tile set: 1 tiles only in base, 0 only in new"}));
  // Sorted by name, the groups are attn, gone and mlp_up, which is why gone is at index 1 and
  // mlp_up at index 2.
  ASSERT_EQ(doc["groups"].size(), 3u);
  const auto& gone = doc["groups"][1];
  EXPECT_EQ(gone["name"], "gone");
  EXPECT_EQ(gone["status"], "removed");
  EXPECT_TRUE(gone["new"].is_null());
  EXPECT_EQ(gone["change"], -10000);
  EXPECT_EQ(gone["base"]["criticalTile"], 0);
  const auto& mlp = doc["groups"][2];
  EXPECT_EQ(mlp["name"], "mlp_up");
  EXPECT_EQ(mlp["dimensions"], nlohmann::json::object());
  EXPECT_EQ(mlp["new"]["workCycles"], 310000);
  EXPECT_EQ(mlp["new"]["tileCount"], 3);
  EXPECT_EQ(mlp["new"]["criticalTile"], 2);
  EXPECT_DOUBLE_EQ(mlp["percent"].get<double>(), 10.0);
  EXPECT_TRUE(mlp["p"].is_null());
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(ProfileDiff, RepeatedRunsAreTested) {
  TempDir dir;
  std::vector<std::string> args = {"profile-diff"};
  std::vector<std::string> base, next;
  // Tile 1's mlp_up lasts 0, 7, … 28 cycles longer in the base runs and 8000 more than that in the
  // new runs, so the middle base run gives 100014 (also their mean) and the middle new run gives
  // 108014.
  for (int i = 0; i < 5; ++i) {
    base.push_back(write(dir, "b" + std::to_string(i), two_operations(1, uint32_t(i) * 7)));
    next.push_back(write(dir, "n" + std::to_string(i), two_operations(1, 8'000 + uint32_t(i) * 7)));
  }
  args.push_back(base[0]);
  args.push_back(next[0]);
  for (int i = 1; i < 5; ++i) {
    args.insert(args.end(), {"--base", base[size_t(i)], "--new", next[size_t(i)]});
  }
  args.insert(args.end(), {"--group-by", "operation", "--fail-on-regression"});
  auto r = run_cli(args, quiet());
  EXPECT_EQ(r.status, 3) << r.err;
  // Five runs apart from five: p = 2 / C(10, 5), doubled by Holm over the whole run and mlp_up
  // (attn is the same in every run, so it leaves the family).
  EXPECT_NE(r.out.find("side=base runs=5 "), std::string::npos) << r.out;
  // 2 / C(10, 5) = 2 / 252 ≈ 0.00794, which doubled is the 0.01587 expected here.
  EXPECT_NE(r.out.find("name=\"mlp_up\" status=regressed metric=critical change=+8000 "
                       "percent=+8.00 p=0.01587 baseCritical=100014 newCritical=108014 "),
            std::string::npos)
      << r.out;

  // Two runs a side: the warning says significance is out of reach.
  r = run_cli({"profile-diff", base[0], next[0], "--base", base[1], "--new", next[1], "--group-by",
               "operation", "--fail-on-regression"},
              quiet());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("warning=\"2 base and 2 new runs: no change can reach significance "
                       "among 2 tests (the smallest corrected p is 0.6667); 5 runs a side would "
                       "let one\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("name=\"mlp_up\" status=inconclusive"), std::string::npos) << r.out;
}

TEST(ProfileDiff, PageIsWrittenAndNamesStayText) {
  TempDir dir;
  const std::string base = write(dir, "base.prof", two_operations(0, 0, 2, "</script><b>x</b>"));
  const std::string page = dir.file("diff.html");
  auto r =
      run_cli({"profile-diff", base, base, "--group-by", "operation", "--html", page}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string html = read_text(page);
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  EXPECT_NE(html.find("\\u003c/script\\u003e\\u003cb\\u003ex\\u003c/b\\u003e"), std::string::npos);
  EXPECT_EQ(html.find("http"), std::string::npos);
}

// One unreadable run among several fails the whole command with status 1 before any result line is
// printed, even with the gate given.
TEST(ProfileDiff, UnreadableRunsAreErrors) {
  TempDir dir;
  const std::string good = write(dir, "good.prof", two_operations());
  const std::string missing = dir.file("missing.prof");
  auto r = run_cli({"profile-diff", good, good, "--new", missing, "--fail-on-regression"}, quiet());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: read " + missing +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
