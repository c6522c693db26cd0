// host-run as a process on the simulated device: the loadable package's calls end to end against
// the device's stand-in program and on the plain device, the input and output tables, the
// failures, and after every run the device's record showing that nothing was left registered,
// mapped or open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "support/file.h"
#include "tests/testkit/run_process.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/package_writer.h"

namespace {

using kiv_testkit::ProcessOptions;
using kiv_testkit::quiet;
using kiv_testkit::read_text;
using kiv_testkit::run_cli;
using kiv_testkit::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The stand-in program's transform: out[i] = in[i mod n] XOR 0x5A.
Bytes transformed(const Bytes& input, size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = input[i % input.size()] ^ 0x5A;
  return out;
}

// "scale" gathers output bytes 0..31 and 40..47; 32..39 lie under no output slice.
Bytes scale_output(const Bytes& input) {
  Bytes out = transformed(input, 48);
  std::fill(out.begin() + 32, out.begin() + 40, 0);
  return out;
}

std::optional<Bytes> read_bytes(const std::string& path) {
  auto bytes = kiv_support::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The loadable package and, in extra.kiv, the same with two more calls: "ping" (one phase, no
// data) and `q"1` (one phase, four output bytes).
struct HostRunFiles {
  TempDir dir;
  std::string package = dir.file("app.kiv");
  std::string extra = dir.file("extra.kiv");
  std::string bootloader = dir.file("boot.elf");
  std::string configuration = dir.file("config.bin");
  std::string record = dir.file("record.txt");
  std::string scale_in = dir.file("scale.in");
  std::string stream_in = dir.file("stream.in");
  std::string scale_out = dir.file("scale.out");
  std::string stream_out = dir.file("stream.out");
  Bytes scale_input = pattern(32, 3);
  Bytes stream_input = pattern(48, 100);

  HostRunFiles() {
    kiv_package::Application app = kiv_fixtures::loadable_application();
    kiv_package::HostCall ping;
    ping.name = "ping";
    ping.command = 3;
    ping.phases = 1;
    kiv_package::HostCall quoted = ping;
    quoted.name = "q\"1";
    quoted.command = 4;
    quoted.outputs = {{2, 0, 0, 4}};
    app.host_exchange.calls.push_back(ping);
    app.host_exchange.calls.push_back(quoted);
    write(package, kiv_fixtures::loadable_package());
    write(extra, kiv_fixtures::write_package(app));
    write(bootloader, kiv_fixtures::bootloader_elf());
    write(configuration, kiv_fixtures::configuration_image({{0x40, 1}}));
    write(scale_in, scale_input);
    write(stream_in, stream_input);
  }

  static void write(const std::string& path, const Bytes& bytes) {
    EXPECT_TRUE(kiv_support::write_file(path, bytes).ok()) << path;
  }

  // host-run of `package` on "sim:" with OPTIONS (and the record file), then `args`.
  kiv_testkit::ProcessResult host_run(const std::string& options,
                                      const std::vector<std::string>& args,
                                      const std::string& which = "") {
    std::filesystem::remove(record);
    std::vector<std::string> all = {
        "host-run", which.empty() ? package : which,
        bootloader, configuration,
        "--device", "sim:" + options + (options.empty() ? "" : ",") + "record=" + record};
    all.insert(all.end(), args.begin(), args.end());
    return run_cli(all, quiet());
  }

  // The device's final record: nothing attached, the window unmapped, the node closed, and no
  // protocol violation.
  void expect_released(const std::string& label) const {
    const std::string text = read_text(record);
    for (const char* line :
         {"node_open=no\n", "window_mapped=no\n", "slots=none\n", "violations=0\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << label << ": " << line << text;
    }
  }
};

TEST(HostRun, LoadablePackageOnTheStandInProgram) {
  HostRunFiles f;
  auto r =
      f.host_run("package=" + f.package,
                 {"--input", "scale=" + f.scale_in, "--input", "stream=" + f.stream_in, "--output",
                  "scale=" + f.scale_out, "--output", "stream=" + f.stream_out, "scale", "stream"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "calls=2 hostRun=PASS\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(f.scale_out), scale_output(f.scale_input));
  // Three input batches streamed through page 3 [0,16), two output batches back through
  // page 3 [16,32): the output is the transform of the whole 48-byte input.
  EXPECT_EQ(read_bytes(f.stream_out), transformed(f.stream_input, 32));
  f.expect_released("stand-in");
  const std::string record = read_text(f.record);
  EXPECT_NE(record.find("host_calls=2\nviolations"), std::string::npos) << record;
  EXPECT_NE(record.find("phases=13\n"), std::string::npos) << record;
}

// Without the table the device only completes phases: "scale" reads back the host's poison
// where its output slices lie and 0 elsewhere; "stream" reads its output slices from page bytes
// the host never streamed into, so 0.
TEST(HostRun, PlainSimulatedDeviceGivesTheHostsOwnBytes) {
  HostRunFiles f;
  auto r = f.host_run(
      "", {"--input", "scale=" + f.scale_in, "--input", "stream=" + f.stream_in, "--output",
           "scale=" + f.scale_out, "--output", "stream=" + f.stream_out, "scale", "stream"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "calls=2 hostRun=PASS\n");
  Bytes poison(48, 0xA5);
  std::fill(poison.begin() + 32, poison.begin() + 40, 0);
  EXPECT_EQ(read_bytes(f.scale_out), poison);
  EXPECT_EQ(read_bytes(f.stream_out), Bytes(32, 0));
  f.expect_released("plain");
}

// Every wait on a mark has 10 s: a device that takes 9.9 s over any one handshake still passes.
TEST(HostRun, HandshakesWithinTheHostsBudgetPass) {
  HostRunFiles f;
  for (const char* slow : {"batch:0", "sentinel", "final", "startup", "ack:0", "ack:12"}) {
    auto r = f.host_run(
        "package=" + f.package + ",slow=" + slow + ":9900000",
        {"--input", "scale=" + f.scale_in, "--input", "stream=" + f.stream_in, "--output",
         "scale=" + f.scale_out, "--output", "stream=" + f.stream_out, "scale", "stream"});
    EXPECT_EQ(r.status, 0) << slow << ": " << r.err;
    EXPECT_EQ(r.out, "calls=2 hostRun=PASS\n") << slow;
    f.expect_released(slow);
  }
}

// SIGINT, SIGTERM or SIGHUP while a device command runs (sent by the simulated device as it
// takes up a handshake, so at a known moment): the command goes on to the next point where the
// device is consistent, stops there as a failure would (device released, no output file, no
// temporary), reports the interruption and exits with 128 + the signal. Previously every signal
// stayed blocked to the end and the run passed. Any other signal stays blocked and the run
// goes on.
TEST(HostRun, InterruptionStopsBetweenCallsAndBatches) {
  HostRunFiles f;
  const std::string out = f.dir.file("q.out");
  const std::string loadable = f.dir.file("big.kiv");
  HostRunFiles::write(loadable, kiv_fixtures::loadable_package(256));
  struct Case {
    const char* signal_name;
    int signal;
    bool interrupts;
  } cases[] = {{"INT", SIGINT, true},
               {"SIGTERM", SIGTERM, true},
               {"1", SIGHUP, true},
               {"USR1", SIGUSR1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal_name);
    const std::string signal_text = c.interrupts ? ::sigabbrev_np(c.signal) : "";
    // Sent as the second of four one-phase calls begins: that call ends, the third never starts.
    auto r = f.host_run("package=" + f.extra + ",signal=ack:1:" + c.signal_name,
                        {"--output", "q\"1=" + out, "ping", "ping", "q\"1", "ping"}, f.extra);
    if (c.interrupts) {
      EXPECT_EQ(r.status, 128 + c.signal);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: interrupted by SIG" + signal_text + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
      const std::string record = read_text(f.record);
      EXPECT_NE(record.find("host_calls=2\n"), std::string::npos) << record;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "calls=4 hostRun=PASS\n");
      EXPECT_TRUE(std::filesystem::exists(out));
      std::filesystem::remove(out);
    }
    f.expect_released(c.signal_name);

    // Sent as the second of four tile batches goes: the load stops before the third.
    std::filesystem::remove(f.record);
    auto load =
        run_cli({"load", loadable, f.bootloader, f.configuration, "--device",
                 std::string("sim:signal=batch:1:") + c.signal_name + ",record=" + f.record},
                quiet());
    if (c.interrupts) {
      EXPECT_EQ(load.status, 128 + c.signal);
      EXPECT_EQ(load.out, "");
      EXPECT_EQ(load.err, "Error: interrupted by SIG" + signal_text + "\n");
      const std::string record = read_text(f.record);
      EXPECT_NE(record.find("stage=batches\n"), std::string::npos) << record;
    } else {
      EXPECT_EQ(load.status, 0) << load.err;
      EXPECT_EQ(load.out, "tiles=256 load=PASS\n");
    }
    f.expect_released(std::string("load ") + c.signal_name);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir.path()))
      if (entry.path().filename().string().starts_with(".kiv-")) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST(HostRun, CallsFilesAndFailures) {
  HostRunFiles f;
  const std::string stand_in = "package=" + f.package;
  const std::string zeros = f.dir.file("zeros.in");
  const std::string empty = f.dir.file("empty.bin");
  const std::string missing = f.dir.file("missing.in");
  const std::string longer = f.dir.file("longer.in");
  HostRunFiles::write(zeros, Bytes(32, 0));
  HostRunFiles::write(longer, pattern(33, 3));
  const Bytes scale_expected = scale_output(f.scale_input);
  struct Case {
    const char* label;
    std::string options;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::map<std::string, Bytes> files;  // output files and their bytes afterwards
    std::string package = "";
  } cases[] = {
      {"a call given twice runs twice",
       stand_in,
       {"--input", "scale=" + f.scale_in, "--input", "stream=" + f.stream_in, "--output",
        "scale=" + f.scale_out, "--output", "stream=" + f.stream_out, "scale", "stream", "scale"},
       "calls=3 hostRun=PASS\n",
       "",
       {{f.scale_out, scale_expected}}},
      {"the later --input wins",
       stand_in,
       {"--input", "scale=" + zeros, "--input", "scale=" + f.scale_in, "--output",
        "scale=" + f.scale_out, "scale"},
       "calls=1 hostRun=PASS\n",
       "",
       {{f.scale_out, scale_expected}}},
      {"output without --output",
       stand_in,
       {"--input", "scale=" + f.scale_in, "scale"},
       "",
       "Error: call \"scale\" produced output without --output scale=PATH\n",
       {}},
      {"the quoted form of the name",
       "",
       {"q\"1"},
       "",
       "Error: call \"q\\\"1\" produced output without --output q\"1=PATH\n",
       {},
       f.extra},
      {"--output of an empty output creates an empty file",
       "",
       {"--output", "ping=" + empty, "ping"},
       "calls=1 hostRun=PASS\n",
       "",
       {{empty, {}}},
       f.extra},
      {"an empty output needs no --output",
       "",
       {"ping"},
       "calls=1 hostRun=PASS\n",
       "",
       {},
       f.extra},
      {"a failing second call keeps the first output",
       stand_in + ",stall=call:stream:0",
       {"--input", "scale=" + f.scale_in, "--input", "stream=" + f.stream_in, "--output",
        "scale=" + f.scale_out, "--output", "stream=" + f.stream_out, "scale", "stream"},
       "",
       "Error: device timeout: host call stream phase 0/11: device timeout: HSP register 0x3030: "
       "expected 0, observed 1\n",
       {{f.scale_out, scale_expected}}},
      {"a missing input file",
       stand_in,
       {"--input", "scale=" + missing, "--output", "scale=" + f.scale_out, "scale"},
       "",
       "Error: read " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n",
       {}},
      {"an input longer than the call takes",
       stand_in,
       {"--input", "scale=" + longer, "--output", "scale=" + f.scale_out, "scale"},
       "",
       "Error: invalid device data: scale expects 32 bytes\n",
       {}},
      {"an endless input",
       stand_in,
       {"--input", "scale=/dev/zero", "--output", "scale=" + f.scale_out, "scale"},
       "",
       "Error: invalid device data: scale expects 32 bytes\n",
       {}},
      {"an unknown call",
       stand_in,
       {"nope"},
       "",
       "Error: invalid device data: unknown host call nope\n",
       {}},
      {"a refused page attach",
       stand_in + ",refuse_attach=3",
       {"scale"},
       "",
       "Error: attach host buffer: Cannot allocate memory (os error 12)\n\n"
       "Caused by:\n    Cannot allocate memory (os error 12)\n",
       {}},
      {"a startup that never completes",
       stand_in + ",stall=startup",
       {"scale"},
       "",
       "Error: device timeout: HSP register 0x3030: expected 0, observed 1\n",
       {}},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {f.scale_out, f.stream_out, empty})
      std::filesystem::remove(path);
    auto r = f.host_run(c.options, c.args, c.package);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    for (const auto& [path, bytes] : c.files) {
      EXPECT_EQ(read_bytes(path), bytes) << c.label << ": " << path;
    }
    if (c.files.empty()) {
      EXPECT_FALSE(std::filesystem::exists(f.scale_out)) << c.label;
    }
    f.expect_released(c.label);
  }
}

// Regression: an input was read to its end before its length was checked, so a stream or a huge
// file was read whole (/dev/zero until memory ran out). The writer offers 64 MiB through a FIFO;
// host-run must stop reading just past the 32 bytes "scale" takes, leaving the writer with a
// broken pipe long before its end.
TEST(HostRun, InputReadStopsJustPastTheCallsSize) {
  HostRunFiles f;
  const std::string fifo = f.dir.file("input.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr uint64_t kOffered = uint64_t{64} << 20;
  std::atomic<bool> finished{false};
  uint64_t written = 0;
  std::thread writer([&] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a closed reader gives EPIPE
    int fd = -1;
    while (!finished && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      ::usleep(1000);  // ENXIO until host-run opens the FIFO for reading
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    const Bytes chunk(65536, 7);
    while (written < kOffered) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      written += static_cast<uint64_t>(n);
    }
    ::close(fd);
  });
  auto r = f.host_run("package=" + f.package,
                      {"--input", "scale=" + fifo, "--output", "scale=" + f.scale_out, "scale"});
  finished = true;
  writer.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: invalid device data: scale expects 32 bytes\n");
  EXPECT_LT(written, uint64_t{1} << 20);
  f.expect_released("fifo");
}

}  // namespace
