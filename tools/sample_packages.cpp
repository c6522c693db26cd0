/*
 * Builds the sample application that `kiv-fixture package` writes, and the package fuzz seeds that
 * write it under different storage options. sample_application fills the Application value.
 * sample_options picks how its blobs are stored, and write_package joins the two into bytes. Each
 * seed varies one PackageOptions field on a fresh copy of sample_options, except the minimal and
 * truncated packages.
 */
#include "tools/sample_packages.h"

namespace kiv_fixtures {

using namespace kiv_package;

namespace {

// Each byte is seed + (i % period) * 7, wrapped to eight bits, so the content repeats every
// `period` bytes. For example, seed 0x11 gives 0x11, 0x18, 0x1F for i = 0, 1, 2. A period of 16
// repeats often, while 251 barely repeats within 0x400 bytes.
std::vector<uint8_t> pattern(size_t size, uint8_t seed, size_t period) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + (i % period) * 7);
  return bytes;
}

}  // namespace

Application sample_application() {
  Application app;
  app.compiler_version = "tamc 3.1.0";
  // Blobs are added in order, so these become blob indices 0, 1 and 2, as the segments below refer
  // to them.
  app.add_blob(pattern(0x400, 0x11, 251));  // code shared by tiles 0 and 1
  app.add_blob(pattern(0x3000, 0x20, 16));  // compressible constants
  app.add_blob(pattern(0x40, 0x90, 64));    // small data

  // Tiles 0 and 1 carry an identical first segment. Tile 9 has no segments at all.
  app.tiles = {
      {0,
       0x4C000,
       0x4C100,
       0x4C200,
       {{0x4C000, 0x400, 0, 0, 0x400, 0x5}, {0x50000, 0x2000, 1, 0, 0x1000, 0x6}}},
      {1,
       0x4C000,
       0x4C100,
       0x4C200,
       {{0x4C000, 0x400, 0, 0, 0x400, 0x5}, {0x60000, 0x40, 2, 0, 0x40, 0x6}}},
      {5, 0x4C080, 0x4C100, 0x4C300, {{0x4C000, 0x1000, 1, 0x1000, 0x800, 0x6}}},
      {9, 0x4C000, 0x0, 0x0, {}},
  };

  app.inputs = {
      {"image", "u8", {1, 32, 32, 3}, {{0, 0x70000, 0, 0x600}, {1, 0x70000, 0x600, 0x600}}}};
  app.outputs = {{"logits", "f32", {1, 10}, {{0, 0x78000, 0, 0x28}}}};
  app.weights = {{"conv \"w\"", "f16", {3, 3}, {{5, 0x80000, 0, 0x12}}}};

  HostExchange& x = app.host_exchange;
  x.startup_mark = 0x11;
  x.command_page = 0;
  x.command_offset = 0x8;
  x.pages = {{0, 0x1000}, {1, 0x4000}, {2, 0x4000}};
  x.attach_order = {0, 1, 2};
  HostCall infer;
  infer.name = "infer";
  infer.command = 1;
  infer.phases = 2;
  infer.inputs = {{1, 0, 0, 0xC00}};
  infer.outputs = {{2, 0, 0, 0x28}};
  HostCall stream;
  stream.name = "stream";
  stream.command = 2;
  stream.phases = 4;
  stream.invocations = 2;
  stream.inputs = {{1, 0x0, 0x0, 0x400},
                   {1, 0x400, 0x400, 0x400},
                   {1, 0x0, 0x800, 0x400},
                   {1, 0x400, 0xC00, 0x400}};
  stream.input_batch_ends = {2, 4};
  stream.outputs = {{2, 0x0, 0x0, 0x100}, {2, 0x0, 0x100, 0x100}};
  stream.output_batch_ends = {1, 2};
  x.calls = {infer, stream};

  // Only two storage entries are created, one each for blobs 0 and 1. Blob 1 gets codec 1, and
  // blob 0 keeps the default settings.
  app.entry_points = {{"main", 1, 0}, {"stream", 2, 3}};
  app.device_config_writes = {{0x10, 0x1}, {0x14, 0xFF}};
  return app;
}

PackageOptions sample_options() {
  PackageOptions options;
  options.blobs.resize(2);
  options.blobs[1].codec = 1;
  return options;
}

std::vector<uint8_t> sample_package() {
  return write_package(sample_application(), sample_options());
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> package_fuzz_seeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  // The application is built once and shared by every seed that is written from it.
  const Application sample = sample_application();
  seeds.emplace_back("sample.pkg", sample_package());

  PackageOptions split = sample_options();
  split.segment_words = 64;
  seeds.emplace_back("multi_segment.pkg", write_package(sample, split));

  PackageOptions streamed = sample_options();
  streamed.blobs[1].omit_content_size = true;
  streamed.blobs[1].frames = 3;
  seeds.emplace_back("zstd_streamed.pkg", write_package(sample, streamed));

  PackageOptions long_window = sample_options();  // as `zstd --long=31` writes from a pipe
  // Resizes to three entries so that every blob of the sample, not just the first two, is stored
  // with codec 1, no content size and a 31-bit window.
  long_window.blobs.resize(3);
  for (BlobStorage& blob : long_window.blobs) {
    blob.codec = 1;
    blob.omit_content_size = true;
    blob.window_log = 31;
  }
  seeds.emplace_back("zstd_long_window.pkg", write_package(sample, long_window));

  // A single 4-byte blob and a single one-segment tile, written without a host exchange, give the
  // smallest package in the corpus.
  Application minimal;
  minimal.add_blob({1, 2, 3, 4});
  minimal.tiles = {{0, 0x4C000, 0, 0, {{0x4C000, 0x10, 0, 0, 4, 0}}}};
  PackageOptions bare;
  bare.null_host_exchange = true;
  seeds.emplace_back("minimal.pkg", write_package(minimal, bare));

  PackageOptions codec2 = sample_options();
  codec2.blobs[0].codec = 2;
  seeds.emplace_back("codec2.pkg", write_package(sample, codec2));

  // Keeps the first half of the sample package, rounded down, so the bytes stop partway through.
  std::vector<uint8_t> truncated = sample_package();
  truncated.resize(truncated.size() / 2);
  seeds.emplace_back("truncated.pkg", std::move(truncated));
  return seeds;
}

}  // namespace kiv_fixtures
