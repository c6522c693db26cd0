// Application::read on packages from the writer, on packages broken on purpose and on crafted
// messages: each refused with the right variant and text, nothing read past the message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "package/application.h"
#include "support/log.h"
#include "support/owned_fd.h"
#include "tests/package/package_fixture.h"
#include "tests/testkit/log_recorder.h"
#include "tools/package_writer.h"
#include "tools/sample_packages.h"

namespace {

using kiv_fixtures::BlobStorage;
using kiv_fixtures::PackageOptions;
using kiv_fixtures::write_package;
using kiv_package::Application;
using kiv_package::PackageError;
using kiv_package_test::minimal_application;
using kiv_package_test::read_bytes;
using Kind = PackageError::Kind;

std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

void append_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append_le64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Re-frames a single-segment package as `count` segments: the message first, then empty ones.
std::vector<uint8_t> with_segment_count(const std::vector<uint8_t>& single, uint32_t count) {
  // Reads segment 0's word count from the second u32 of the table. This presumes `single` has a
  // one-segment table, so that its first u32 is 0 and its table fills exactly 8 bytes.
  uint32_t words;
  std::memcpy(&words, single.data() + 4, 4);
  std::vector<uint8_t> out;
  // Cap'n Proto stores the segment count minus one, so `count` must be at least 1.
  append_le32(out, count - 1);
  append_le32(out, words);
  // Every added segment is declared empty, so no bytes have to follow for them and the message
  // content stays where it was.
  for (uint32_t i = 1; i < count; ++i) append_le32(out, 0);
  // Pads the table to a whole 8-byte word. For example, 512 segments give 4 + 512 * 4 = 2052
  // bytes, padded to 2056, while 513 segments give 2056 exactly and need no padding.
  if (out.size() % 8 != 0) append_le32(out, 0);
  // Skips the old 8-byte table, the count word plus one size word, so segment 0's words follow the
  // new table unchanged.
  out.insert(out.end(), single.begin() + 8, single.end());
  return out;
}

Application sample() {
  return kiv_fixtures::sample_application();
}

// Spot-checks fields against the fixture's known values. The final digest comparison then ties
// every other field of the sample package bytes to sample_application().
TEST(Reader, ReadsTheSamplePackage) {
  const Application written = sample();
  auto read = read_bytes(kiv_fixtures::sample_package());
  ASSERT_TRUE(read.ok()) << read.error().message();
  const Application& app = *read;
  EXPECT_EQ(app.compiler_version, "tamc 3.1.0");
  ASSERT_EQ(app.blobs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bytes_of(app.blobs[i].bytes), bytes_of(written.blobs[i].bytes)) << i;
    EXPECT_EQ(app.blobs[i].digest, written.blobs[i].digest);
    // blob_indices must map each blob's digest back to its position in `blobs`.
    EXPECT_EQ(app.blob_indices.at(app.blobs[i].digest), i);
  }
  ASSERT_EQ(app.tiles.size(), 4u);
  EXPECT_EQ(app.tiles[2].physical_tile, 5u);
  EXPECT_EQ(app.tiles[2].entry_point, 0x4C080u);
  EXPECT_EQ(app.tiles[2].diagnostic_address, 0x4C300u);
  const kiv_package::Segment& s = app.tiles[2].segments.at(0);
  EXPECT_EQ(s.blob, 1u);
  EXPECT_EQ(s.blob_offset, 0x1000u);
  EXPECT_EQ(s.file_size, 0x800u);
  EXPECT_EQ(s.flags, 0x6u);
  EXPECT_EQ(app.weights.at(0).name, "conv \"w\"");
  EXPECT_EQ(app.inputs.at(0).shape, (std::vector<uint32_t>{1, 32, 32, 3}));
  EXPECT_EQ(app.inputs.at(0).slices.at(1).file_offset, 0x600u);
  const kiv_package::HostCall& stream = app.host_exchange.calls.at(1);
  EXPECT_EQ(stream.invocations, 2u);
  EXPECT_EQ(stream.input_batch_ends, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(stream.outputs.at(1).file_offset, 0x100u);
  EXPECT_EQ(app.host_exchange.command_offset, 0x8u);
  EXPECT_EQ(app.entry_points.at(1).external_syncs, 3u);
  EXPECT_EQ(app.device_config_writes.at(1).value, 0xFFu);
  EXPECT_EQ(app.build_digest(), written.build_digest());
}

TEST(Reader, BlobsOutliveTheApplicationTheyCameFrom) {
  std::vector<kiv_package::Blob> kept;
  {
    auto read = read_bytes(kiv_fixtures::sample_package());
    ASSERT_TRUE(read.ok());
    const Application copy = *read;
    kept = copy.blobs;
  }
  EXPECT_EQ(kiv_support::sha256(kept[0].bytes), kept[0].digest);  // raw: a view of the file
  EXPECT_EQ(kiv_support::sha256(kept[1].bytes), kept[1].digest);  // decoded Zstandard
}

// Storage variants that must all read back the same content.
TEST(Reader, LayoutAndCompressionDoNotChangeTheContent) {
  // Each case starts from sample_options(), changes only how the content is stored, and expects
  // the same blob bytes and build digest back.
  const Application app = sample();
  struct Case {
    const char* name;
    std::function<void(PackageOptions&)> change;
  };
  const Case cases[] = {
      {"multi-segment message", [](PackageOptions& o) { o.segment_words = 32; }},
      {"all blobs compressed",
       [](PackageOptions& o) {
         // Grows the options to one storage entry for each of the sample's three blobs before
         // every entry is switched to codec 1.
         o.blobs.resize(3);
         for (BlobStorage& b : o.blobs) b.codec = 1;
       }},
      {"frames without content size",
       [](PackageOptions& o) { o.blobs[1].omit_content_size = true; }},
      {"several frames", [](PackageOptions& o) { o.blobs[1].frames = 4; }},
      {"several frames without content size",
       [](PackageOptions& o) {
         o.blobs[1].frames = 3;
         o.blobs[1].omit_content_size = true;
       }},
      {"raw blob with a wrong uncompressed size",
       [](PackageOptions& o) { o.blobs[0].uncompressed_size = 7; }},
      {"zstd output shorter than declared",
       [](PackageOptions& o) { o.blobs[1].uncompressed_size = 0x3000 + 100; }},
      {"zstd output shorter than declared, unsized frames",
       [](PackageOptions& o) {
         o.blobs[1].uncompressed_size = 0x100000;
         o.blobs[1].omit_content_size = true;
       }},
      // `zstd --long=31` reading a pipe: no content size, a 2 GiB window in every header.
      {"unsized frame declaring a 2 GiB window",
       [](PackageOptions& o) {
         o.blobs[1].omit_content_size = true;
         // A window log of 31 is a 2^31-byte window. The reader must cope without honouring that
         // window size up front.
         o.blobs[1].window_log = 31;
       }},
      {"several unsized frames declaring 2 GiB windows, output shorter than declared",
       [](PackageOptions& o) {
         o.blobs[1].frames = 3;
         o.blobs[1].omit_content_size = true;
         o.blobs[1].window_log = 31;
         // Declares 0x40000 bytes against 0x3000 of actual output, spread across three unsized
         // frames.
         o.blobs[1].uncompressed_size = 0x40000;
       }},
      // Each blob's output starts in what the one before it left unused.
      {"all blobs unsized with overstated sizes",
       [](PackageOptions& o) {
         // All three blobs declare 0x10000 bytes, which is more than any of them decodes to. The
         // reader must not assume that a blob fills its declared size.
         o.blobs.resize(3);
         for (BlobStorage& b : o.blobs) {
           b.codec = 1;
           b.omit_content_size = true;
           b.uncompressed_size = 0x10000;
         }
       }},
  };
  // ASSERT stops at the first case that fails to read, and c.name says which one it was.
  for (const Case& c : cases) {
    PackageOptions options = kiv_fixtures::sample_options();
    c.change(options);
    auto read = read_bytes(write_package(app, options));
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
    ASSERT_EQ(read->blobs.size(), app.blobs.size()) << c.name;
    for (size_t i = 0; i < app.blobs.size(); ++i)
      EXPECT_EQ(bytes_of(read->blobs[i].bytes), bytes_of(app.blobs[i].bytes)) << c.name << i;
    EXPECT_EQ(read->build_digest(), app.build_digest()) << c.name;
  }
}

// Uses default options and the minimal application rather than the sample. With the host exchange
// pointer left null, the reader must yield a default HostExchange with no pages, no calls and zero
// marks.
TEST(Reader, NullHostExchangeReadsAsDefault) {
  PackageOptions options;
  options.null_host_exchange = true;
  auto read = read_bytes(write_package(minimal_application(), options));
  ASSERT_TRUE(read.ok()) << read.error().message();
  const kiv_package::HostExchange& x = read->host_exchange;
  EXPECT_TRUE(x.pages.empty());
  EXPECT_TRUE(x.calls.empty());
  EXPECT_EQ(x.startup_mark, 0u);
  EXPECT_EQ(x.command_page, 0u);
  EXPECT_EQ(x.command_offset, 0u);
}

// `bytes` is a function, so each case builds its package only when the loop at 575 reaches it.
struct Refusal {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  Kind kind;
  std::string message;  // the whole display text; empty: only the variant is checked
};

// Keeps the Application as given and alters only the encoding options.
std::vector<uint8_t> with(const Application& app, std::function<void(PackageOptions&)> change) {
  PackageOptions options = kiv_fixtures::sample_options();
  change(options);
  return write_package(app, options);
}

// Alters the content and leaves the encoding options untouched; the callers write the result with
// sample_options().
Application changed(std::function<void(Application&)> change) {
  Application app = sample();
  change(app);
  return app;
}

TEST(Reader, RefusesBrokenPackages) {
  const Application app = sample();
  const std::vector<uint8_t> good = kiv_fixtures::sample_package();
  // Every header case shares this one text, so the message does not say which header field was
  // wrong.
  const std::string header = "invalid package: incompatible package header";
  const std::string digest = "invalid package: blob digest mismatch";
  const Refusal cases[] = {
      // Framing.
      {"empty file", [] { return std::vector<uint8_t>{}; }, Kind::Capnp, ""},
      {"cut inside the segment table",
       [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 3); }, Kind::Capnp, ""},
      {"cut inside a segment",
       [&] { return std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2); },
       Kind::Capnp, ""},
      {"segment table larger than the file",
       [] {
         // The table declares one segment of 1000 words, but only one 8-byte word follows it.
         std::vector<uint8_t> b;
         append_le32(b, 0);
         append_le32(b, 1000);
         append_le64(b, 0);
         return b;
       },
       Kind::Capnp, ""},
      {"513 segments", [&] { return with_segment_count(good, 513); }, Kind::Capnp, ""},
      {"no root pointer",
       [] {
         // A single segment of zero words, so the message holds no word for a root pointer.
         std::vector<uint8_t> b;
         append_le32(b, 0);
         append_le32(b, 0);
         return b;
       },
       Kind::Capnp, ""},
      // Header.
      {"schema version 3",
       [&] { return with(app, [](PackageOptions& o) { o.schema_version = 3; }); }, Kind::Invalid,
       header},
      {"target in upper case",
       [&] { return with(app, [](PackageOptions& o) { o.target = "KIV21"; }); }, Kind::Invalid,
       header},
      {"tile memory base",
       [&] { return with(app, [](PackageOptions& o) { o.tile_memory_base = 0; }); }, Kind::Invalid,
       header},
      {"tile memory size",
       [&] { return with(app, [](PackageOptions& o) { o.tile_memory_size = 0x9C001; }); },
       Kind::Invalid, header},
      {"target not UTF-8",
       [&] { return with(app, [](PackageOptions& o) { o.target = "kiv\xff"; }); }, Kind::Utf8, ""},
      // Texts.
      {"compiler version not UTF-8",
       [&] {
         // The expected text counts the valid bytes that come before the bad sequence.
         return write_package(changed([](Application& a) { a.compiler_version = "v\xc3"; }),
                              kiv_fixtures::sample_options());
       },
       Kind::Utf8, "invalid UTF-8 text: invalid utf-8 sequence after 1 valid bytes"},
      {"binding name with a surrogate",
       [&] {
         return write_package(changed([](Application& a) { a.outputs[0].name = "x\xed\xa0\x80"; }),
                              kiv_fixtures::sample_options());
       },
       Kind::Utf8, ""},
      {"host call name overlong",
       [&] {
         return write_package(
             changed([](Application& a) { a.host_exchange.calls[0].name = "\xc0\xaf"; }),
             kiv_fixtures::sample_options());
       },
       Kind::Utf8, ""},
      // Blobs.
      {"codec 2", [&] { return with(app, [](PackageOptions& o) { o.blobs[0].codec = 2; }); },
       Kind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 2 was not present in the "
       "schema."},
      {"31-byte blob digest",
       [&] {
         // Drops the last byte of the correct digest. A digest of the wrong length is refused with
         // the same text as one of the right length with the wrong content.
         return with(app, [&](PackageOptions& o) {
           o.blobs[0].sha256 =
               std::vector<uint8_t>(app.blobs[0].digest.begin(), app.blobs[0].digest.end() - 1);
         });
       },
       Kind::Invalid, digest},
      {"33-byte blob digest",
       [&] {
         return with(app, [&](PackageOptions& o) {
           // Appends one byte to the correct digest, making it 33 bytes long.
           std::vector<uint8_t> d(app.blobs[0].digest.begin(), app.blobs[0].digest.end());
           d.push_back(0);
           o.blobs[0].sha256 = d;
         });
       },
       Kind::Invalid, digest},
      {"blob content changed",
       [&] {
         // Replaces the stored bytes while the declared digest stays the one written for the
         // original content.
         return with(app,
                     [](PackageOptions& o) { o.blobs[0].data = std::vector<uint8_t>(0x400, 0); });
       },
       Kind::Invalid, digest},
      {"same content raw and compressed",
       [&] {
         // Appends a copy of blob 1 as a fourth blob. Blob 1 is then stored raw and blob 3
         // compressed, so their stored bytes differ but their content digests match.
         Application dup = app;
         dup.blobs.push_back(dup.blobs[1]);
         PackageOptions o = kiv_fixtures::sample_options();
         o.blobs.resize(4);
         o.blobs[1].codec = 0;
         o.blobs[3].codec = 1;
         return write_package(dup, o);
       },
       Kind::Invalid, "invalid package: duplicate package blob digest"},
      {"zstd output larger than declared",
       [&] {
         // Declares one byte less than the 0x3000 bytes the frames decode to. The decoder's error
         // surfaces as an Io error with its own text.
         return with(app, [](PackageOptions& o) { o.blobs[1].uncompressed_size = 0x3000 - 1; });
       },
       Kind::Io, "I/O error: Destination buffer is too small"},
      {"unsized zstd output larger than declared",
       [&] {
         return with(app, [](PackageOptions& o) {
           o.blobs[1].uncompressed_size = 0x3000 - 1;
           o.blobs[1].omit_content_size = true;
         });
       },
       Kind::Io, "I/O error: Destination buffer is too small"},
      {"declared size 2^63",
       [&] {
         // A declared size of 2^63 is refused as Io; the text is left unchecked.
         return with(app,
                     [](PackageOptions& o) { o.blobs[1].uncompressed_size = uint64_t{1} << 63; });
       },
       Kind::Io, ""},
      {"zstd data that is not a frame",
       [&] {
         // 64 bytes of 0x5A do not begin with the Zstandard magic number, so the data is not a
         // frame.
         return with(app,
                     [](PackageOptions& o) { o.blobs[1].data = std::vector<uint8_t>(64, 0x5A); });
       },
       Kind::Io, ""},
      {"zstd frame cut short",
       [&] {
         // The frames are built from blob 1's real content and then lose their last 3 bytes.
         std::vector<uint8_t> frames = kiv_fixtures::zstd_frames(bytes_of(app.blobs[1].bytes));
         frames.resize(frames.size() - 3);
         return with(app, [&](PackageOptions& o) { o.blobs[1].data = frames; });
       },
       Kind::Io, ""},
      // Validation runs before the build digest is compared.
      {"no tiles",
       [&] {
         // Tiles are cleared together with all three binding lists. The expected text pins that
         // the no-tiles check is the one reported.
         return write_package(changed([](Application& a) {
                                a.tiles.clear();
                                a.inputs.clear();
                                a.outputs.clear();
                                a.weights.clear();
                              }),
                              kiv_fixtures::sample_options());
       },
       Kind::Invalid, "invalid package: application has no tiles"},
      // Build digest.
      {"build digest absent",
       [&] { return with(app, [](PackageOptions& o) { o.omit_build_digest = true; }); },
       Kind::Invalid, "invalid package: build digest mismatch"},
      {"build digest of another package",
       [&] {
         // The digest is the right length, 32 bytes, but has the wrong value.
         return with(app,
                     [](PackageOptions& o) { o.build_digest = std::vector<uint8_t>(32, 0xAB); });
       },
       Kind::Invalid, "invalid package: build digest mismatch"},
      {"build digest with an extra byte",
       [&] {
         // The correct digest with one extra byte still counts as a mismatch, so the length is
         // part of the comparison.
         const auto d = app.build_digest();
         return with(app, [&](PackageOptions& o) {
           o.build_digest = std::vector<uint8_t>(d.begin(), d.end());
           o.build_digest->push_back(0);
         });
       },
       Kind::Invalid, "invalid package: build digest mismatch"},
  };
  // debug() goes into the failure output so that a wrong variant shows what was actually returned.
  for (const Refusal& c : cases) {
    auto read = read_bytes(c.bytes());
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name << ": " << read.error().debug();
    // An empty message means the case checks only the variant.
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message(), c.message) << c.name;
    }
  }
}

// One Zstandard frame of RLE blocks that decodes to `blocks` x 128 KiB of 0x5A, its content size
// declared: four bytes of block per 128 KiB of output, so a blob of a few MiB can be valid and
// still decode to more than any machine here can hold.
std::vector<uint8_t> rle_frame(uint32_t blocks) {
  // Magic; 8-byte content size, no checksum; window 128 KiB; the content size.
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 7 << 3};
  // Writes the content size, `blocks` times 128 KiB, as 8 little-endian bytes. For example, 3
  // blocks give 3 << 17 = 0x60000.
  for (int i = 0; i < 8; ++i)
    frame.push_back(static_cast<uint8_t>((uint64_t{blocks} << 17) >> (8 * i)));
  for (uint32_t i = 0; i < blocks; ++i) {
    // This is a 3-byte Zstandard block header. Bit 0 marks the last block and is set only on the
    // final one. Bits 1 to 2 hold block type 1, which is RLE. The remaining bits hold a size of
    // 128 KiB, the number of repeats of the single byte 0x5A that follows.
    const uint32_t header = (i + 1 == blocks ? 1 : 0) | 1 << 1 | (128 << 10) << 3;
    frame.insert(frame.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                               static_cast<uint8_t>(header >> 16), 0x5A});
  }
  return frame;
}

// The expected error in every case belongs to blob 1 or blob 2. Blob 3's declared size must
// therefore not be acted on before the earlier blobs have been checked.
TEST(Reader, BlobsFailInListOrderWhateverALaterBlobWouldNeed) {
  // Blob 3 declares, and would decode to, 48 GiB: refusing it (or reserving it) must not hide
  // what is wrong with an earlier blob.
  const uint64_t huge = uint64_t{48} << 30;
  // 48 GiB >> 17 gives 393216 blocks at 4 bytes each, about 1.5 MiB of frame.
  const std::vector<uint8_t> huge_frame = rle_frame(huge >> 17);
  {
    // The same frame, short enough to decode here, is a valid blob.
    Application small = minimal_application();
    // 3 << 17 bytes of 0x5A are exactly what rle_frame(3) decodes to, so the digest that add_blob
    // records matches the frame's output.
    small.add_blob(std::vector<uint8_t>(3 << 17, 0x5A));
    PackageOptions options;
    // Default options with two entries; only the second one is set to Zstandard with hand-built
    // frame data.
    options.blobs.resize(2);
    options.blobs[1].codec = 1;
    options.blobs[1].data = rle_frame(3);
    auto read = read_bytes(write_package(small, options));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->blobs[1].bytes.size(), size_t{3} << 17);
  }
  // Each case breaks blob 1 or blob 2, both of which come before blob 3 in the list.
  const struct {
    const char* name;
    std::function<void(Application&, PackageOptions&)> change;
    Kind kind;
    std::string message;
  } cases[] = {
      {"digest mismatch",
       [](Application&, PackageOptions& o) { o.blobs[1].sha256 = std::vector<uint8_t>(32, 0); },
       Kind::Invalid, "invalid package: blob digest mismatch"},
      {"output larger than declared",
       [](Application&, PackageOptions& o) { o.blobs[1].uncompressed_size = 0x3000 - 1; }, Kind::Io,
       "I/O error: Destination buffer is too small"},
      {"codec 2", [](Application&, PackageOptions& o) { o.blobs[2].codec = 2; }, Kind::SchemaEnum,
       ""},
      {"duplicate digest",
       [](Application& a, PackageOptions& o) {
         // Copying blob 1 into slot 2 repeats its digest, and codec 1 stores slot 2 compressed.
         a.blobs[2] = a.blobs[1];
         o.blobs[2].codec = 1;
       },
       Kind::Invalid, "invalid package: duplicate package blob digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = sample();
    app.add_blob({0xEE});  // stands in for the huge blob's content
    PackageOptions options = kiv_fixtures::sample_options();
    options.blobs.resize(4);
    options.blobs[3].codec = 1;
    // The declared 48 GiB matches what huge_frame would decode to.
    options.blobs[3].uncompressed_size = huge;
    options.blobs[3].data = huge_frame;
    c.change(app, options);
    auto read = read_bytes(write_package(app, options));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

// The expected text names the sample's first host call. It shows that zero invocations is refused
// by validation and not during decoding.
TEST(Reader, InvocationsZeroIsRefusedByValidation) {
  Application app = sample();
  app.host_exchange.calls[0].invocations = 0;
  auto read = read_bytes(write_package(app, kiv_fixtures::sample_options()));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "invalid package: host call infer has no invocations");
}

// This pairs with the 513-segment refusal above: 512 segments is the most that read.
TEST(Reader, ExactlyFiveHundredTwelveSegmentsRead) {
  auto read = read_bytes(with_segment_count(kiv_fixtures::sample_package(), 512));
  EXPECT_TRUE(read.ok()) << read.error().message();
}

TEST(Reader, ClosesTheDescriptorItIsGivenWhetherOrNotTheReadSucceeds) {
  const std::vector<uint8_t> good = kiv_fixtures::sample_package();
  // Covers the three outcomes: a full package, a 12-byte cut and an empty file.
  const std::vector<uint8_t> cases[] = {good, {good.begin(), good.begin() + 12}, {}};
  for (const std::vector<uint8_t>& bytes : cases) {
    const int fd = kiv_package_test::memory_file(bytes);
    ASSERT_GE(fd, 0);
    (void)Application::read(kiv_support::OwnedFd(fd));
    errno = 0;
    // F_GETFD on a closed descriptor fails with EBADF. This shows that read() closed the
    // descriptor even on the two failing inputs.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << bytes.size() << " bytes";
    EXPECT_EQ(errno, EBADF);
  }
}

TEST(Reader, StopsAtTheEndOfTheMessage) {
  const std::vector<uint8_t> package = kiv_fixtures::sample_package();
  std::vector<uint8_t> file = package;
  const std::string trailer = "trailing bytes that are no message";
  file.insert(file.end(), trailer.begin(), trailer.end());

  // An in-memory file holds the package followed by bytes that do not belong to it.
  const int fd = memfd_create("package", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  // Rewinds the file, because the write left its offset at the end.
  lseek(fd, 0, SEEK_SET);
  // read() takes over a duplicate; the shared file position shows how far it read.
  auto read = Application::read(kiv_support::OwnedFd(dup(fd)));
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The shared offset must stand exactly at the end of the message, so read() consumed none of the
  // trailer.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(package.size()));
  close(fd);
}

TEST(Reader, ReadsFromAPipeAndLeavesWhatFollows) {
  // Large enough that the pipe buffer fills several times while the reader grows its buffer.
  Application app = minimal_application();
  std::vector<uint8_t> big(3 << 20);
  // Gives each byte position a varying value, so that bytes placed at the wrong offset would
  // change the comparison at 727.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  app.add_blob(big);
  const std::vector<uint8_t> package = write_package(app);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Writing happens on its own thread because the package is larger than a pipe buffer; a single
  // thread would block on write before reading began.
  std::thread writer([&] {
    std::vector<uint8_t> stream = package;
    stream.insert(stream.end(), {'n', 'e', 'x', 't'});
    size_t done = 0;
    // write() on a pipe may take only part of the buffer, so the loop resumes from `done`. It
    // stops on an error or a zero-byte write.
    while (done < stream.size()) {
      const ssize_t n = write(fds[1], stream.data() + done, stream.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing the write end gives the reader end-of-file after "next".
    close(fds[1]);
  });
  auto read = Application::read(kiv_support::OwnedFd(dup(fds[0])));
  char rest[8] = {};
  const ssize_t n = ::read(fds[0], rest, sizeof rest);
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(bytes_of(read->blobs.at(1).bytes), big);
  EXPECT_EQ(std::string(rest, n > 0 ? n : 0), "next");
}

// Hand-built single-segment messages whose pointers lead the conversion over far more words than
// the message holds. Without a traversal limit they would be walked and copied without end.
std::vector<uint8_t> frame(const std::vector<uint64_t>& words) {
  // Builds a single-segment frame: segment count minus one is 0, followed by the size in words and
  // then the words themselves.
  std::vector<uint8_t> out;
  append_le32(out, 0);
  append_le32(out, static_cast<uint32_t>(words.size()));
  for (uint64_t w : words) append_le64(out, w);
  return out;
}

// Builds a Cap'n Proto struct pointer. Bits 0 to 1 are 0. Bits 2 to 31 hold the signed word offset
// from the end of the pointer, masked so that negative offsets fit. Bits 32 to 47 hold the data
// words and bits 48 to 63 the pointer count.
uint64_t struct_pointer(int64_t offset, uint16_t data_words, uint16_t pointers) {
  return (static_cast<uint64_t>(offset) << 2 & 0xFFFFFFFF) | uint64_t{data_words} << 32 |
         uint64_t{pointers} << 48;
}
// Builds a list pointer. Bit 0 is set, and the offset is encoded as in struct_pointer. Bits 32 to
// 34 hold the element size code: 2 for bytes, 4 for four-byte values, 7 for composite. Bits 35 and
// up hold the count, which counts words for composite lists.
uint64_t list_pointer(int64_t offset, unsigned element_size, uint32_t count) {
  return 1 | (static_cast<uint64_t>(offset) << 2 & 0xFFFFFFFF) | uint64_t{element_size} << 32 |
         uint64_t{count} << 35;
}

// Root at word 1 with the compatible header and target "kiv21" at word 14; `list_at` is the
// root pointer index to aim at word 15, where `tail` begins.
std::vector<uint64_t> root_with(size_t list_index, uint64_t list_ptr_to_15) {
  std::vector<uint64_t> w(15, 0);
  // The root struct starts right after the pointer at word 1. It has 2 data words (words 1 to 2)
  // and 11 pointers (words 3 to 13).
  w[0] = struct_pointer(0, 2, 11);
  // These are the header values that prefix() also feeds to the digest: version 2 in the low half
  // of word 1, 0x4C000 in the high half, and 0x9C000 in word 2.
  w[1] = 2 | uint64_t{0x4C000} << 32;
  w[2] = 0x9C000;
  // Pointer 1 sits at word 4, and its offset counts from word 5, so 14 - 5 reaches word 14. The 6
  // bytes include the terminating NUL that Cap'n Proto text carries.
  w[4] = list_pointer(14 - 5, 2, 6);  // target: 6 bytes "kiv21\0"
  // Callers compute the offset from the end of this pointer: 15 - (3 + index + 1). That gives 7
  // for index 4 at 769 and 8 for index 3 at 779.
  w[3 + list_index] = list_ptr_to_15;
  uint64_t text = 0;
  // Copies the 6 bytes, NUL included, into the low bytes of word 14.
  std::memcpy(&text, "kiv21", 6);
  w[14] = text;
  return w;
}

TEST(Reader, RefusesAmplifiedMessages) {
  // 2000 bindings whose shapes all point at one list of 200000 numbers: under 1 MiB of message,
  // 1.6 GB of copying if walked.
  const uint32_t bindings = 2000, numbers = 200000;
  std::vector<uint64_t> shared = root_with(4, list_pointer(15 - 8, 7, bindings * 4));
  // In a composite list's tag word, the offset field holds the element count. Here that is 2000
  // elements of 0 data words and 4 pointers each, filling bindings * 4 words from word 16.
  shared.push_back(struct_pointer(bindings, 0, 4));  // composite list tag
  const size_t big = 16 + 4 * bindings;
  for (uint32_t j = 0; j < bindings; ++j) {
    const size_t at = 16 + 4 * j;
    // The third pointer of every binding sits at word at + 2 and counts from at + 3. Every one of
    // them reaches the same list at word `big`.
    shared.insert(shared.end(), {0, 0, list_pointer(big - (at + 3), 4, numbers), 0});
  }
  // 200000 four-byte numbers fill 100000 words, so the shared list really is present. The message
  // comes to about (8016 + 100000) * 8 bytes, roughly 864 KB.
  shared.resize(big + numbers / 2, 0);

  // A tile list that claims 2^28 tiles of zero size in one word.
  std::vector<uint64_t> empty_structs = root_with(3, list_pointer(15 - 7, 7, 0));
  // Here the tag's count claims 2^28 elements of zero words each, while the list pointer declares
  // 0 words.
  empty_structs.push_back(struct_pointer(1 << 28, 0, 0));

  // Both messages must fail inside Cap'n Proto's reading, as Capnp, and not run out of memory or
  // time.
  for (const auto& words : {shared, empty_structs}) {
    auto read = read_bytes(frame(words));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), Kind::Capnp) << read.error().message();
  }
}

// A successful read logs exactly two events. The second one carries the tile count, the blob count
// and the compiler version as fields.
TEST(Reader, LogsStartAndEnd) {
  kiv_support::log::ScopedRecorder recorder;
  ASSERT_TRUE(read_bytes(kiv_fixtures::sample_package()).ok());
  ASSERT_EQ(recorder.events().size(), 2u);
  EXPECT_EQ(recorder.events()[0].message, "reading application package");
  EXPECT_EQ(recorder.events()[0].target, "kiv_package");
  EXPECT_EQ(recorder.events()[0].level, kiv_support::log::Level::Info);
  const auto& done = recorder.events()[1];
  EXPECT_EQ(done.message, "application package read");
  EXPECT_EQ(done.field("tiles"), "4");
  EXPECT_EQ(done.field("blobs"), "3");
  EXPECT_EQ(done.field("compiler"), "tamc 3.1.0");
}

// A failed read leaves only the start event; no end event or error event is logged.
TEST(Reader, LogsNothingMoreOnFailure) {
  kiv_support::log::ScopedRecorder recorder;
  ASSERT_FALSE(read_bytes({}).ok());
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events()[0].message, "reading application package");
}

// Each variant prefixes its own label to the wrapped error's text. source() returns the wrapped
// error, and an Invalid error has none.
TEST(PackageError, DisplayTextsAndCauses) {
  const PackageError capnp = kiv_package::CapnpError("bad pointer");
  EXPECT_EQ(capnp.message(), "Cap'n Proto error: bad pointer");
  ASSERT_NE(capnp.source(), nullptr);
  EXPECT_EQ(capnp.source()->message(), "bad pointer");

  // 5 is EIO; the text comes from the system's error string plus the os error number.
  const PackageError io = kiv_support::IoError::from_errno(5);
  EXPECT_EQ(io.message(), "I/O error: Input/output error (os error 5)");
  EXPECT_EQ(io.source()->message(), "Input/output error (os error 5)");

  const PackageError invalid = PackageError::invalid("application has no tiles");
  EXPECT_EQ(invalid.message(), "invalid package: application has no tiles");
  EXPECT_EQ(invalid.source(), nullptr);
  EXPECT_EQ(invalid.debug(), "Invalid(\"application has no tiles\")");
  // A NotInSchema value converts to the SchemaEnum variant with the number placed in its text.
  EXPECT_EQ(PackageError(kiv_package::NotInSchema(7)).debug(),
            "SchemaEnum(\"Enum value or union discriminant 7 was not present in the schema.\")");
}

}  // namespace
