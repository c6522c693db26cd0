// The trace document of profile-export: its structure as trace viewers need it, the page's
// offsets and durations in microseconds, hostile texts, streaming in bounded pieces; and the
// command as a process: result line, .gz and .zst forms, errors that leave no file behind.
#include "cli/trace_document.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/profile_csv.h"
#include "sink/byte_sink.h"
#include "support/file.h"
#include "support/owned_fd.h"
#include "tests/sink/decompress.h"
#include "tests/testkit/run_process.h"
#include "tools/profile_writer.h"
#include "tools/sample_profiles.h"

namespace {

using kiv_fixtures::ProfileDraft;
using kiv_fixtures::SampleDraft;
using kiv_sink_testing::gunzip;
using kiv_sink_testing::unzstd;
using kiv_sink_testing::ZstdContent;
using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::read_text;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using kiv_testkit::write;
using nlohmann::json;

// Keeps the document and the size of the largest piece it came in.
class StringSink final : public kiv_sink::ByteSink {
 public:
  kiv_support::Result<void, kiv_support::IoError> write(std::string_view bytes) override {
    text.append(bytes);
    largest_piece = std::max(largest_piece, bytes.size());
    ++pieces;
    return {};
  }
  std::string text;
  size_t largest_piece = 0;
  size_t pieces = 0;
};

// The profile as the command sees it: written to a file and read back by the reader.
kiv_profile::ProfileReport read_back(const ProfileDraft& draft) {
  TempDir dir;
  const std::string path = dir.file("p.prof");
  EXPECT_TRUE(kiv_support::write_file(path, kiv_fixtures::write_profile(draft)).ok());
  auto report = kiv_profile::ProfileReport::read(
      kiv_support::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(report.ok());
  return report ? std::move(report).value() : kiv_profile::ProfileReport{};
}

std::string export_text(const kiv_profile::ProfileReport& report) {
  StringSink sink;
  EXPECT_TRUE(kiv_veded::write_trace_document(report, sink).ok());
  return sink.text;
}

SampleDraft draft_sample(uint32_t start, uint32_t end, std::string operation, std::string kernel,
                         uint16_t kind = 1) {
  SampleDraft s;
  s.start_cycle = start;
  s.end_cycle = end;
  s.operation = std::move(operation);
  s.kernel = std::move(kernel);
  s.kind = kind;
  return s;
}

// What trace viewers require of the document: the object form, every event with the members
// its phase needs, no negative time, every thread that carries slices named and sorted.
void expect_well_formed(const json& doc) {
  ASSERT_TRUE(doc.is_object());
  ASSERT_TRUE(doc["traceEvents"].is_array());
  EXPECT_TRUE(doc["displayTimeUnit"] == "ns" || doc["displayTimeUnit"] == "ms");
  std::set<uint64_t> named, sorted, with_slices;
  bool process_named = false;
  for (const json& e : doc["traceEvents"]) {
    ASSERT_TRUE(e.is_object()) << e;
    for (const char* key : {"name", "ph", "pid", "tid"}) ASSERT_TRUE(e.contains(key)) << e;
    EXPECT_TRUE(e["name"].is_string() && e["ph"].is_string()) << e;
    EXPECT_TRUE(e["pid"].is_number_unsigned() && e["tid"].is_number_unsigned()) << e;
    if (e["ph"] == "X") {
      for (const char* key : {"ts", "dur", "cat", "args"}) ASSERT_TRUE(e.contains(key)) << e;
      EXPECT_TRUE(e["ts"].is_number() && e["ts"].get<double>() >= 0) << e;
      EXPECT_TRUE(e["dur"].is_number() && e["dur"].get<double>() >= 0) << e;
      EXPECT_TRUE(e["cat"].is_string()) << e;
      with_slices.insert(e["tid"].get<uint64_t>());
    } else {
      ASSERT_EQ(e["ph"], "M") << e;
      ASSERT_TRUE(e["args"].is_object()) << e;
      if (e["name"] == "process_name") {
        EXPECT_TRUE(e["args"]["name"].is_string()) << e;
        process_named = true;
      } else if (e["name"] == "thread_name") {
        EXPECT_EQ(e["args"]["name"], "tile " + std::to_string(e["tid"].get<uint64_t>())) << e;
        named.insert(e["tid"].get<uint64_t>());
      } else {
        ASSERT_EQ(e["name"], "thread_sort_index") << e;
        EXPECT_EQ(e["args"]["sort_index"], e["tid"]) << e;
        sorted.insert(e["tid"].get<uint64_t>());
      }
    }
  }
  EXPECT_TRUE(process_named);
  for (uint64_t tid : with_slices) {
    EXPECT_TRUE(named.count(tid)) << "thread " << tid << " has no name";
    EXPECT_TRUE(sorted.count(tid)) << "thread " << tid << " has no sort index";
  }
}

std::vector<json> slices(const json& doc) {
  std::vector<json> out;
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == "X") out.push_back(e);
  return out;
}

TEST(TraceDocument, SampleProfileIsWellFormedWithOneNamedThreadPerTile) {
  const kiv_profile::ProfileReport report = read_back(kiv_fixtures::sample_profile_draft());
  const json doc = json::parse(export_text(report));
  expect_well_formed(doc);
  std::vector<uint64_t> tids;
  for (const json& e : doc["traceEvents"])
    if (e["name"] == "thread_name") tids.push_back(e["tid"].get<uint64_t>());
  // Tile 9 has no samples and is still a named thread.
  EXPECT_EQ(tids, (std::vector<uint64_t>{5, 2, 9, 7}));
  EXPECT_EQ(slices(doc).size(), 10u);
  EXPECT_EQ(doc["otherData"]["clockHz"], 1330000000u);
  EXPECT_EQ(doc["otherData"]["tileCount"], 4u);
  EXPECT_EQ(doc["otherData"]["sampleCount"], 10u);
}

// Times are the page's offsets and wrapped durations, in microseconds at the clock to the
// nearest nanosecond; a clock of 0 writes cycles as microseconds and says so.
TEST(TraceDocument, TimesAreThePageOffsetsAndDurationsAtTheClock) {
  struct Times {
    uint64_t ts_ns, dur_ns;
  };
  const struct {
    uint64_t clock_hz;
    Times times[3];
  } clocks[] = {
      {0, {{0, 400'000}, {500'000, 4'294'967'286'000}, {4'294'966'306'000, 10'000}}},
      {1'000'000, {{0, 400'000}, {500'000, 4'294'967'286'000}, {4'294'966'306'000, 10'000}}},
      {2'000'000'000, {{0, 200}, {250, 2'147'483'643}, {2'147'483'153, 5}}},
      {1'330'000'000, {{0, 301}, {376, 3'229'298'711}, {3'229'297'974, 8}}},
  };
  for (const auto& c : clocks) {
    ProfileDraft draft;
    draft.clock_hz = c.clock_hz;
    // The second sample ends before it starts, the third starts before the tile's first.
    draft.tiles = {
        {3,
         {draft_sample(1000, 1400, "first", "k"), draft_sample(1500, 1490, "", "kernelOnly", 0),
          draft_sample(10, 20, "early", "", 3)}}};
    const json doc = json::parse(export_text(read_back(draft)));
    expect_well_formed(doc);
    const std::vector<json> x = slices(doc);
    ASSERT_EQ(x.size(), 3u);
    const struct {
      const char *name, *cat;
    } want[] = {{"first", "compute"}, {"kernelOnly", "exchange"}, {"early", "idle"}};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "clock " << c.clock_hz << " sample " << i);
      EXPECT_DOUBLE_EQ(x[i]["ts"].get<double>(), c.times[i].ts_ns / 1000.0);
      EXPECT_DOUBLE_EQ(x[i]["dur"].get<double>(), c.times[i].dur_ns / 1000.0);
      EXPECT_EQ(x[i]["name"], want[i].name);
      EXPECT_EQ(x[i]["cat"], want[i].cat);
      EXPECT_EQ(x[i]["tid"], 3u);
    }
    const std::string timestamps = doc["otherData"]["timestamps"];
    EXPECT_EQ(timestamps.find("unknown") != std::string::npos, c.clock_hz == 0) << timestamps;
  }
}

// Rounding to nanoseconds keeps back-to-back samples back to back: no gap, no overlap that a
// viewer would nest or flag.
TEST(TraceDocument, AdjacentSamplesStayAdjacentAfterRounding) {
  ProfileDraft draft;
  draft.clock_hz = 1'330'000'000;
  kiv_fixtures::TileDraft tile{0, {}};
  uint32_t at = 0xFFFFFF00;  // the counter wraps on the way
  for (uint32_t length : {1u, 2u, 3u, 5u, 7u, 11u, 13u, 1000u, 1u, 1u}) {
    tile.samples.push_back(draft_sample(at, at + length, "op", ""));
    at += length;
  }
  draft.tiles.push_back(std::move(tile));
  const std::vector<json> x = slices(json::parse(export_text(read_back(draft))));
  ASSERT_EQ(x.size(), 10u);
  auto ns = [](const json& value) { return std::llround(value.get<double>() * 1000); };
  for (size_t i = 0; i + 1 < x.size(); ++i)
    EXPECT_EQ(ns(x[i]["ts"]) + ns(x[i]["dur"]), ns(x[i + 1]["ts"])) << "sample " << i;
}

TEST(TraceDocument, ArgsCarryTheStep) {
  ProfileDraft draft;
  SampleDraft s = draft_sample(0, 7, "op", "kern", 2);
  s.epoch = 4;
  s.phase = 9;
  s.local_index = 12;
  s.metadata = {{"dtype", "f16"}, {"dtype", "again"}};
  draft.tiles = {{1, {s, draft_sample(7, 9, "bare", "")}}};
  const std::vector<json> x = slices(json::parse(export_text(read_back(draft))));
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0]["args"], json::parse(R"({"kernel":"kern","epoch":4,"phase":9,
      "localIndex":12,"metadata":[{"name":"dtype","value":"f16"},
      {"name":"dtype","value":"again"}]})"));
  // No metadata, no member.
  EXPECT_EQ(x[1]["args"], json::parse(R"({"kernel":"","epoch":0,"phase":0,"localIndex":0})"));
}

TEST(TraceDocument, EmptyProfileIsAValidDocument) {
  ProfileDraft empty;
  const json doc = json::parse(export_text(read_back(empty)));
  expect_well_formed(doc);
  EXPECT_EQ(doc["traceEvents"].size(), 1u);  // the process name
  EXPECT_EQ(doc["otherData"]["sampleCount"], 0u);
}

// The process is the device unless a name is given; any name reads back unchanged.
TEST(TraceDocument, ProcessNameIsTheDeviceOrTheGivenName) {
  const kiv_profile::ProfileReport report = read_back(kiv_fixtures::sample_profile_draft());
  for (const std::string& name : {std::string("KIV device"), std::string("night 7"),
                                  std::string("say \"hi\"\n</script>\\"), std::string("")}) {
    SCOPED_TRACE(name);
    StringSink sink;
    const bool device = name == "KIV device";
    ASSERT_TRUE(
        (device ? kiv_veded::write_trace_document(report, sink)
                : kiv_veded::write_trace_document(report, sink, kiv_support::no_progress(), name))
            .ok());
    const json doc = json::parse(sink.text);
    expect_well_formed(doc);
    std::vector<json> names;
    for (const json& e : doc["traceEvents"])
      if (e["name"] == "process_name") names.push_back(e);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]["args"]["name"], name);
    EXPECT_EQ(names[0]["pid"], 1u);
  }
}

// Texts built from the pieces that break hand-written JSON, some longer than the piece the
// writer escapes at once and than its whole buffer: the document always parses, every text
// reads back unchanged, and the sink never receives more than the buffer at once.
TEST(TraceDocument, HostileTextsAlwaysParseAndReadBackUnchanged) {
  const std::vector<std::string> atoms = {"\"",        "\\",   "\\u0041",
                                          "</script>", "<!--", "&amp;",
                                          "\n",        "\r",   "\t",
                                          "\b",        "\f",   std::string(1, '\0'),
                                          "\x01",      "\x1f", "\x7f",
                                          "/",         "é",    "\xE2\x80\xA8",
                                          "😀",         "a",    "{\"traceEvents\":[",
                                          "]}",        ",",    "%s"};
  std::mt19937 random(13);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto text = [&](size_t max_atoms) {
      std::string out;
      const size_t n = random() % (max_atoms + 1);
      for (size_t i = 0; i < n; ++i) out += atoms[random() % atoms.size()];
      return out;
    };
    ProfileDraft draft;
    draft.clock_hz = random() % 3 == 0 ? 0 : 1'000'000'000;
    std::vector<std::string> expected_names;
    for (uint32_t t = 0; t < 3; ++t) {
      kiv_fixtures::TileDraft tile{t * 7, {}};
      for (int i = 0; i < 4; ++i) {
        // One text in ten is long: thousands of atoms, past the escaping piece.
        const size_t size = random() % 10 == 0 ? 8000 : 6;
        SampleDraft s = draft_sample(random(), random(), text(size), text(6),
                                     static_cast<uint16_t>(random() % 4));
        s.metadata = {{text(3), text(size)}};
        expected_names.push_back(s.operation.empty() ? s.kernel : s.operation);
        tile.samples.push_back(std::move(s));
      }
      draft.tiles.push_back(std::move(tile));
    }
    StringSink sink;
    ASSERT_TRUE(kiv_veded::write_trace_document(read_back(draft), sink).ok());
    EXPECT_LE(sink.largest_piece, size_t{1} << 20);
    json doc;
    ASSERT_NO_THROW(doc = json::parse(sink.text));
    expect_well_formed(doc);
    const std::vector<json> x = slices(doc);
    ASSERT_EQ(x.size(), expected_names.size());
    size_t i = 0;
    for (const kiv_fixtures::TileDraft& tile : draft.tiles) {
      for (const SampleDraft& s : tile.samples) {
        EXPECT_EQ(x[i]["name"], expected_names[i]);
        EXPECT_EQ(x[i]["args"]["kernel"], s.kernel);
        EXPECT_EQ(x[i]["args"]["metadata"][0]["name"], s.metadata[0].name);
        EXPECT_EQ(x[i]["args"]["metadata"][0]["value"], s.metadata[0].value);
        ++i;
      }
    }
  }
}

// A document of several buffers, one of its texts alone escaping to more than the buffer,
// reaches the sink in pieces no larger than the buffer.
TEST(TraceDocument, LargeDocumentIsStreamedInBoundedPieces) {
  ProfileDraft draft;
  kiv_fixtures::TileDraft tile{0, {}};
  const std::string quotes(size_t{600} << 10, '"');
  tile.samples.push_back(draft_sample(0, 1, quotes, "k"));
  for (uint32_t i = 1; i < 5000; ++i)
    tile.samples.push_back(draft_sample(i * 10, i * 10 + 9, "op", "k"));
  draft.tiles.push_back(std::move(tile));
  StringSink sink;
  ASSERT_TRUE(kiv_veded::write_trace_document(read_back(draft), sink).ok());
  EXPECT_GT(sink.text.size(), size_t{3} << 19);
  EXPECT_GE(sink.pieces, 2u);
  EXPECT_LE(sink.largest_piece, size_t{1} << 20);
  const json doc = json::parse(sink.text);
  EXPECT_EQ(doc["traceEvents"][3]["name"], quotes);
  EXPECT_EQ(doc["traceEvents"].size(), 5003u);
}

// --- the command ---

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  for (dirent* e; d != nullptr && (e = ::readdir(d)) != nullptr;)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  if (d != nullptr) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProfileExport, WritesTheSameDocumentPlainAndGzipped) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const std::string plain = dir.file("s.json"), again = dir.file("again.json"),
                    gz = dir.file("s.json.gz");
  for (const auto& [flag, out] : {std::pair{"-o", plain}, {"--output", again}, {"-o", gz}}) {
    auto r = run_cli({"profile-export", profile, flag, out}, quiet());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "profile=" + profile + " tiles=4 samples=10 output=" + out + "\n");
    EXPECT_EQ(r.err, "");
  }
  const std::string text = read_text(plain);
  EXPECT_EQ(text, export_text(read_back(kiv_fixtures::sample_profile_draft())));
  EXPECT_EQ(read_text(again), text);  // two runs, the same bytes
  EXPECT_EQ(read_text(gz).substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gunzip(gz), text);
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"again.json", "s.json", "s.json.gz", "s.prof"}));
}

// A failed export leaves an existing output as it was and no temporary file beside it.
TEST(ProfileExport, FailuresLeaveNoFileBehind) {
  TempDir dir;
  ProfileDraft bad_version;
  bad_version.schema_version = 4;
  const std::string good = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const std::string bad = write(dir, "bad.prof", kiv_fixtures::write_profile(bad_version));
  const std::string out = write(dir, "out.json", {'o', 'l', 'd'});
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"profile-export", dir.file("missing.prof"), "-o", out},
       "Error: No such file or directory (os error 2)\n"},
      {{"profile-export", bad, "-o", out},
       "Error: invalid package: unsupported profile schema version 4\n"},
      {{"profile-export", good, "-o", dir.file("no/such/dir/out.json")},
       "Error: No such file or directory (os error 2)\n"},
      {{"profile-export", good, "-o", dir.path()}, "Error: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, quiet());
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_text(out), "old");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"bad.prof", "out.json", "s.prof"}));
}

// A pipe given as OUTPUT is written through, not replaced by a regular file.
TEST(ProfileExport, PipeOutputIsWrittenInPlace) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is open before the command runs, and the small document fits in the pipe's
  // buffer, so nothing waits on anything.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(read_end, 0);
  auto r = run_cli({"profile-export", profile, "-o", fifo}, quiet());
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  ::close(read_end);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, export_text(read_back(kiv_fixtures::sample_profile_draft())));
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"pipe", "s.prof"}));
}

// Runs kiv-cli under `sh -c SETUP` (a ulimit or umask), quietly.
kiv_testkit::ProcessResult run_cli_after(const std::string& setup,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> sh_args{"-c", setup + " && exec \"$0\" \"$@\"",
                                   kiv_testkit::kiv_cli_path()};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return kiv_testkit::run_process("/bin/sh", sh_args, quiet());
}

// A profile whose export takes a while: 160 000 samples with long names, tens of megabytes of
// document.
std::vector<uint8_t> slow_profile() {
  ProfileDraft draft;
  for (uint32_t t = 0; t < 8; ++t) {
    kiv_fixtures::TileDraft tile{t, {}};
    for (uint32_t i = 0; i < 20'000; ++i)
      tile.samples.push_back(
          draft_sample(i * 10, i * 10 + 9,
                       "a rather long operation name number " + std::to_string(i % 500), "kernel"));
    draft.tiles.push_back(std::move(tile));
  }
  return kiv_fixtures::write_profile(draft);
}

// A signal that ends the program while the document is written removes the temporary file and
// ends the program as the signal does. Previously the temporary stayed beside OUTPUT, and after
// the first fix still did for every such signal but HUP, INT, QUIT and TERM.
TEST(ProfileExport, TerminationSignalsLeaveNoTemporary) {
  TempDir dir;
  const std::string profile = write(dir, "big.prof", slow_profile());
  // No core for the signals that dump one; the child inherits the limit, and the hard limit
  // stays so that the soft one can be put back.
  struct rlimit core {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  const struct rlimit no_core { 0, core.rlim_max };
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const int signal :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM}) {
    SCOPED_TRACE(::strsignal(signal));
    kiv_testkit::StartedProcess exporting(kiv_testkit::kiv_cli_path(),
                                          {"profile-export", profile, "-o", dir.file("out.json")},
                                          quiet());
    // Once anything but the profile is in the directory, the export is writing.
    bool writing = false;
    while (!writing && !exporting.ended()) {
      writing = listing(dir.path()).size() > 1;
      if (!writing) ::usleep(100);
    }
    ASSERT_TRUE(writing) << "the export ended before it could be interrupted";
    exporting.signal_group(signal);
    EXPECT_EQ(exporting.wait(), 128 + signal);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"big.prof"});
  }
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
}

// A write beyond the file size limit is an error, not SIGXFSZ: previously the signal ended the
// program and left the temporary.
TEST(ProfileExport, FileSizeLimitIsAnErrorThatLeavesNoTemporary) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  for (const std::string out : {"out.json", "out.json.gz", "out.json.zst"}) {
    auto r = run_cli_after("ulimit -f 1", {"profile-export", profile, "-o", dir.file(out)});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"s.prof"});
  }
}

// An existing OUTPUT keeps its mode, as in-place editors keep it (previously the replacement had
// the mode of a new file); a new OUTPUT gets the mode a plain create gives under the umask.
TEST(ProfileExport, ReplacedOutputKeepsItsMode) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const struct {
    const char* name;
    std::optional<mode_t> existing;
    mode_t expected;
  } cases[] = {
      {"private.json", 0600, 0600},
      {"odd.json", 0604, 0604},
      {"group.json.gz", 0660, 0660},
      {"new.json", std::nullopt, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.name);
    if (c.existing) {
      write(dir, c.name, {'o', 'l', 'd'});
      ASSERT_EQ(::chmod(out.c_str(), *c.existing), 0);
    }
    auto r = run_cli_after("umask 027", {"profile-export", profile, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

// A symbolic link given as OUTPUT is written through: the file it leads to gets the document
// and the link stays as it was. Previously the rename replaced the link with a regular file
// (as root, `-o /dev/stdout > FILE` replaced the system's /dev/stdout). A link to one of the
// program's own descriptors is written to the descriptor.
TEST(ProfileExport, LinkedOutputIsWrittenThroughNeverReplaced) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const std::string document = export_text(read_back(kiv_fixtures::sample_profile_draft()));
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  write(dir, "real/old.json", {'o', 'l', 'd'});
  const struct {
    const char* link;
    const char* target;    // what the link holds
    const char* written;   // the file that gets the document, relative to the directory
    bool standard_output;  // standard output is `written`
  } cases[] = {
      {"to-file", "real/old.json", "real/old.json", false},
      {"dangling", "real/new.json", "real/new.json", false},
      {"chain", "to-file", "real/old.json", false},
      {"absolute", nullptr, "real/absolute.json", false},
      {"stdout", "/proc/self/fd/1", "real/stdout.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir.file(c.link);
    const std::string target = c.target != nullptr ? c.target : dir.file(c.written);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    kiv_testkit::ProcessOptions options = quiet();
    if (c.standard_output) options.stdout_path = dir.file(c.written);
    auto r = run_cli({"profile-export", profile, "-o", link}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string held(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), held.data(), held.size());
    ASSERT_GT(length, 0) << "the link was replaced";
    EXPECT_EQ(held.substr(0, static_cast<size_t>(length)), target);
    // Standard output gets the document where it stands, and nothing else: the result line
    // goes to standard error.
    EXPECT_EQ(read_text(dir.file(c.written)), document);
    EXPECT_EQ(r.err, c.standard_output
                         ? "profile=" + profile + " tiles=4 samples=10 output=" + link + "\n"
                         : "");
  }
  EXPECT_EQ(listing(dir.file("real")),
            (std::vector<std::string>{"absolute.json", "new.json", "old.json", "stdout.json"}));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"absolute", "chain", "dangling", "real",
                                                           "s.prof", "stdout", "to-file"}));
}

// The temporary's name does not grow with OUTPUT's: the longest valid name is writable.
// Previously it failed with "File name too long".
TEST(ProfileExport, LongestValidNameIsWritable) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const std::string name = std::string(250, 'n') + ".json";
  ASSERT_EQ(name.size(), 255u);
  auto r = run_cli({"profile-export", profile, "-o", dir.file(name)}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir.file(name)),
            export_text(read_back(kiv_fixtures::sample_profile_draft())));
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{name, "s.prof"}));
}

TEST(ProfileExport, OutputIsRequired) {
  TempDir dir;
  auto r =
      run_cli({"profile-export", write(dir, "s.prof", kiv_fixtures::sample_profile())}, quiet());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--output"), std::string::npos) << r.err;
}

}  // namespace

// --- the samples table ---

namespace {

std::string csv_text(const ProfileDraft& draft, std::string_view label) {
  StringSink sink;
  EXPECT_TRUE(kiv_veded::write_csv_document(read_back(draft), label, sink).ok());
  return sink.text;
}

TEST(SamplesTable, RowsOfTheSampleProfile) {
  const std::string text = csv_text(kiv_fixtures::sample_profile_draft(), "run 1");
  const std::string head = std::string(kiv_veded::kCsvHeader) +
                           "run 1,5,0,1000,1400,0,400,compute,layer0/conv/fwd,conv3x3,0,0,0,"
                           "\"{\"\"dtype\"\":\"\"f16\"\"}\"\n"
                           "run 1,5,1,1400,1500,400,100,exchange,layer0/conv/exchange,,0,0,1,{}\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Tile 2's counter wraps: the second sample's offset and duration are taken modulo 2^32.
  EXPECT_NE(text.find("\nrun 1,2,1,4294967280,256,240,272,exchange,"), std::string::npos) << text;
  EXPECT_NE(text.find("\nrun 1,7,1,450,500,400,50,compute,\"say \"\"hi\"\"\tthen\",\"k\"\"q\",2,0,"
                      "1,{}\n"),
            std::string::npos)
      << text;
}

TEST(SamplesTable, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string text;
    std::string field;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf\n", "\"cr\rlf\n\""},
      {"=1+2", "=1+2"},
      {"line\u2028separator", "line\u2028separator"},
      {"tab\there", "tab\there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProfileDraft draft;
    draft.tiles = {{0, {draft_sample(0, 1, c.text, c.text)}}};
    EXPECT_EQ(csv_text(draft, c.text), std::string(kiv_veded::kCsvHeader) + c.field +
                                           ",0,0,0,1,0,1,compute," + c.field + "," + c.field +
                                           ",0,0,0,{}\n");
  }
  // A text longer than the buffer is quoted across pieces.
  ProfileDraft draft;
  const std::string quotes(size_t{1} << 20, '"');
  draft.tiles = {{0, {draft_sample(0, 1, quotes, "k")}}};
  const std::string text = csv_text(draft, "p");
  EXPECT_NE(text.find(",\"" + std::string(size_t{2} << 20, '"') + "\",k,"), std::string::npos);
}

// Format and compression come from the options, else from OUTPUT's suffix.
TEST(ProfileExport, FormatAndCompressionBySuffixOrOption) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const std::string table = csv_text(kiv_fixtures::sample_profile_draft(), "s.prof");
  const std::string trace = export_text(read_back(kiv_fixtures::sample_profile_draft()));
  enum class Packed { None, Gzip, Zstd };
  struct Case {
    std::string output;
    std::vector<std::string> options;
    std::string want;
    Packed packed;
  };
  const Case cases[] = {
      {"t.csv", {}, table, Packed::None},
      {"t.csv.gz", {}, table, Packed::Gzip},
      {"t.csv.zst", {}, table, Packed::Zstd},
      {"t.json", {"--format", "csv"}, table, Packed::None},
      {"t.json.gz", {"--format", "csv"}, table, Packed::Gzip},
      {"t.table", {"--format", "csv", "--compress", "zstd"}, table, Packed::Zstd},
      {"u.csv", {"--compress", "gzip"}, table, Packed::Gzip},
      {"u.csv.zst", {"--compress", "none"}, table, Packed::None},
      {"t2.csv", {"--format", "trace"}, trace, Packed::None},
      {"t.trace.json.zst", {}, trace, Packed::Zstd},
      {"t.txt", {}, trace, Packed::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"profile-export", profile, "-o", dir.file(c.output)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run_cli(args, quiet());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = dir.file(c.output);
    switch (c.packed) {
      case Packed::None:
        EXPECT_EQ(read_text(path), c.want);
        break;
      case Packed::Gzip:
        EXPECT_EQ(read_text(path).substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(gunzip(path), c.want);
        break;
      case Packed::Zstd: {
        // One frame, its content size left out, with a checksum.
        const ZstdContent content = unzstd(path);
        EXPECT_EQ(content.frames, 1u);
        EXPECT_FALSE(content.sized);
        EXPECT_TRUE(content.checksummed);
        EXPECT_EQ(content.text, c.want);
        break;
      }
    }
  }
  auto r =
      run_cli({"profile-export", profile, "-o", dir.file("l.csv"), "--compress", "lz4"}, quiet());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("[possible values: none, gzip, zstd]"), std::string::npos) << r.err;
}

// --label names the table's profile and the trace's process; without it they are the file name
// and the device.
TEST(ProfileExport, LabelNamesTheProfileInEitherFormat) {
  TempDir dir;
  const std::string profile = write(dir, "s.prof", kiv_fixtures::sample_profile());
  const kiv_profile::ProfileReport report = read_back(kiv_fixtures::sample_profile_draft());
  auto r =
      run_cli({"profile-export", profile, "-o", dir.file("l.csv"), "--label", "night 7"}, quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir.file("l.csv")),
            csv_text(kiv_fixtures::sample_profile_draft(), "night 7"));
  r = run_cli({"profile-export", profile, "-o", dir.file("l.json.gz"), "--label", "night 7"},
              quiet());
  ASSERT_EQ(r.status, 0) << r.err;
  StringSink labelled;
  ASSERT_TRUE(
      kiv_veded::write_trace_document(report, labelled, kiv_support::no_progress(), "night 7")
          .ok());
  EXPECT_EQ(gunzip(dir.file("l.json.gz")), labelled.text);
  EXPECT_EQ(json::parse(labelled.text)["traceEvents"][0]["args"]["name"], "night 7");
}

}  // namespace
