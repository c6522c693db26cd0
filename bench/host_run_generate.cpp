// Writes the host-run benchmark's files into DIR: a bootloader and a configuration image, and
// three packages, each a 64-tile application with one host call named "big":
//   ordinary.kiv  a 256 MiB input slice on page 1 and a 256 MiB output slice on page 2, two
//                 phases (an ordinary call);
//   streaming.kiv the same 256 MiB in and out through 64 MiB pages 1 and 2, four input and four
//                 output batches that reuse the pages, 17 phases (the streaming path);
//   slices.kiv    200,000 one-byte input slices and 200,000 one-byte output slices on pages 1
//                 and 2, none sharing bytes (the storage-reuse check and per-slice costs);
// and the inputs: input.bin (256 MiB of pseudo-random bytes) and slices.bin (200,000 bytes).
//
// usage: host_run_generate DIR
#include <cstdio>
#include <string>
#include <vector>

#include "support/file.h"
#include "tools/device_fixtures.h"
#include "tools/device_packages.h"
#include "tools/package_writer.h"

namespace {

using kiv_package::HostCall;
using kiv_package::HostSlice;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kData = 256 * kMiB;

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  auto written = kiv_support::write_file(path, bytes);
  if (!written) {
    std::fprintf(stderr, "host_run_generate: write %s: %s\n", path.c_str(),
                 written.error().message().c_str());
  }
  return written.ok();
}

// The loadable application with a command page 0 and data pages 1 and 2 of `page` bytes.
kiv_package::Application with_call(uint64_t page, HostCall call) {
  kiv_package::Application app = kiv_fixtures::loadable_application();
  kiv_package::HostExchange& hx = app.host_exchange;
  hx.pages = {{0, 4096}, {1, page}, {2, page}};
  hx.attach_order = {0, 1, 2};
  call.name = "big";
  call.command = 1;
  hx.calls = {std::move(call)};
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_run_generate DIR\n");
    return 2;
  }
  const std::string dir = argv[1];

  HostCall ordinary;
  ordinary.phases = 2;
  ordinary.inputs = {HostSlice{1, 0, 0, kData}};
  ordinary.outputs = {HostSlice{2, 0, 0, kData}};

  constexpr uint64_t kBatch = 64 * kMiB;
  HostCall streaming;
  for (uint64_t k = 0; k < kData / kBatch; ++k) {
    streaming.inputs.push_back(HostSlice{1, 0, k * kBatch, kBatch});
    streaming.outputs.push_back(HostSlice{2, 0, k * kBatch, kBatch});
  }
  // Input batches at phases 0..6, output batches captured at phases 10..16.
  streaming.phases =
      2 * static_cast<uint32_t>(streaming.inputs.size() + streaming.outputs.size()) + 1;

  constexpr uint64_t kSlices = 200'000;
  HostCall slices;
  slices.phases = 2;
  for (uint64_t i = 0; i < kSlices; ++i) {
    slices.inputs.push_back(HostSlice{1, i, i, 1});
    slices.outputs.push_back(HostSlice{2, i, i, 1});
  }

  std::vector<uint8_t> input(kData);
  uint64_t state = 0x9E3779B97F4A7C15;
  for (size_t i = 0; i < input.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t k = 0; k < 8; ++k) input[i + k] = static_cast<uint8_t>(state >> (8 * k));
  }
  std::vector<uint8_t> slice_input(input.begin(), input.begin() + kSlices);

  const bool ok =
      write(dir + "/boot.elf", kiv_fixtures::bootloader_elf()) &&
      write(dir + "/config.bin", kiv_fixtures::configuration_image({{0x40, 1}})) &&
      write(dir + "/ordinary.kiv", kiv_fixtures::write_package(with_call(kData, ordinary))) &&
      write(dir + "/streaming.kiv", kiv_fixtures::write_package(with_call(kBatch, streaming))) &&
      write(dir + "/slices.kiv", kiv_fixtures::write_package(with_call(kSlices, slices))) &&
      write(dir + "/input.bin", input) && write(dir + "/slices.bin", slice_input);
  return ok ? 0 : 1;
}
