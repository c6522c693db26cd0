// Application::build_digest against streams written out by hand: the canonical byte stream is
// what other package writers reproduce, so every field's width, order and tag is pinned here.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "package/application.h"
#include "support/sha256.h"

namespace {

using kiv_package::Application;
using kiv_package::HostCall;

// The stream in its notation: u32, u64, count, text, bare tags.
class Stream {
 public:
  Stream& u32(uint32_t v) { return le(v, 4); }
  Stream& u64(uint64_t v) { return le(v, 8); }
  Stream& count(uint64_t n) { return u64(n); }
  Stream& text(std::string_view s) {
    count(s.size());
    return tag(s);
  }
  Stream& tag(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Stream& raw(std::span<const uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  kiv_support::Digest digest() const { return kiv_support::sha256(bytes_); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Stream& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// Steps 1 to 5: the constants and the compiler version.
Stream prefix(std::string_view compiler) {
  Stream s;
  s.u32(2).text("kiv21").u32(0x4C000).u32(0x9C000).text(compiler);
  return s;
}

TEST(Digest, StreamStartsWithTheFixedPrefix) {
  // The 25 bytes every stream begins with, then text("0.1.0") and the eleven counts of an
  // empty Application, eight zero bytes each.
  std::vector<uint8_t> stream = {0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x6B, 0x69, 0x76, 0x32, 0x31, 0x00,
                                 0xC0, 0x04, 0x00, 0x00, 0xC0, 0x09, 0x00};
  const std::string version = "0.1.0";
  stream.insert(stream.end(), {5, 0, 0, 0, 0, 0, 0, 0});
  stream.insert(stream.end(), version.begin(), version.end());
  // blobs, tiles, inputs, outputs, weights; startup mark and command page (u32 each), command
  // offset; pages, attach order, calls; entry points, configuration writes.
  stream.resize(stream.size() + 5 * 8 + 4 + 4 + 8 + 3 * 8 + 2 * 8, 0);
  EXPECT_EQ(Application().build_digest(), kiv_support::sha256(stream));
}

TEST(Digest, EmptyApplicationFeedsEveryCount) {
  Stream s = prefix("0.1.0");
  s.count(0).count(0);                                // blobs, tiles
  s.count(0).count(0).count(0);                       // inputs, outputs, weights
  s.u32(0).u32(0).u64(0).count(0).count(0).count(0);  // host exchange
  s.count(0).count(0);                                // entry points, configuration writes
  EXPECT_EQ(Application().build_digest(), s.digest());
}

TEST(Digest, EveryFieldInOrder) {
  Application app;
  app.compiler_version = "c1";
  app.add_blob({9, 8, 7});
  app.tiles = {{0x11, 0x12, 0x13, 0x14, {{0x21, 0x22, 0, 0x23, 0x24, 0x25}}}};
  app.inputs = {{"in", "u8", {2, 3}, {{0x31, 0x32, 0x33, 0x34}}}};
  app.weights = {{"w", "f16", {}, {}}};
  HostCall call;
  call.name = "call";
  call.command = 0x41;
  call.phases = 0x42;
  call.invocations = 0x43;
  call.inputs = {{0x51, 0x52, 0x53, 0x54}};
  app.host_exchange = {0x61, 0x62, 0x63, {{0x71, 0x72}}, {0x71}, {call}};
  app.entry_points = {{"main", 0x81, 0}};
  app.device_config_writes = {{0x10, 0x91}};

  Stream s = prefix("c1");
  s.count(1).raw(app.blobs[0].digest);
  s.count(1).u32(0x11).u32(0x12).u32(0x13).u32(0x14).count(1);
  s.u32(0x21).u32(0x22).u64(0).u64(0x23).u32(0x24).u32(0x25);
  s.count(1).text("in").text("u8").count(2).u32(2).u32(3).count(1);
  s.u32(0x31).u32(0x32).u64(0x33).u64(0x34);
  s.count(0);                                          // outputs
  s.count(1).text("w").text("f16").count(0).count(0);  // weights
  s.u32(0x61).u32(0x62).u64(0x63).count(1).u32(0x71).u64(0x72).count(1).u32(0x71);
  s.count(1).text("call").u32(0x41).u32(0x42).u32(0x43);
  s.count(1).u32(0x51).u64(0x52).u64(0x53).u64(0x54).count(0);
  s.count(1).text("main").u32(0x81);
  s.count(1).u32(0x10).u32(0x91);
  EXPECT_EQ(app.build_digest(), s.digest());
}

// One host call or entry point on an otherwise empty Application, against its expected tail.
Stream with_call_tail(const HostCall& call, const std::function<void(Stream&)>& tail) {
  Stream s = prefix("0.1.0");
  s.count(0).count(0).count(0).count(0).count(0);
  s.u32(0).u32(0).u64(0).count(0).count(0).count(1);
  s.text(call.name).u32(0).u32(0).u32(1).count(0).count(0);
  tail(s);
  s.count(0).count(0);
  return s;
}

TEST(Digest, BatchTagOnlyWhenABatchListIsPresent) {
  Application app;
  HostCall call;
  call.name = "c";
  app.host_exchange.calls = {call};
  EXPECT_EQ(app.build_digest(), with_call_tail(call, [](Stream&) {}).digest());

  app.host_exchange.calls[0].output_batch_ends = {4};
  EXPECT_EQ(app.build_digest(), with_call_tail(call, [](Stream& s) {
                                  s.tag("host-batches").count(0).count(1).u32(4);
                                }).digest());
}

TEST(Digest, ExternalSyncsTagOnlyWhenNonZero) {
  auto expected = [](uint32_t syncs) {
    Stream s = prefix("0.1.0");
    s.count(0).count(0).count(0).count(0).count(0);
    s.u32(0).u32(0).u64(0).count(0).count(0).count(0);
    s.count(1).text("e").u32(7);
    if (syncs != 0) s.tag("external-syncs").u32(syncs);
    s.count(0);
    return s.digest();
  };
  for (uint32_t syncs : {0u, 1u}) {
    Application app;
    app.entry_points = {{"e", 7, syncs}};
    EXPECT_EQ(app.build_digest(), expected(syncs)) << syncs;
  }
}

TEST(Digest, CoversContentNotStorage) {
  Application a;
  a.add_blob({1, 2, 3});
  a.inputs = {{"x", "u8", {1}, {}}};
  const auto digest = a.build_digest();

  Application b = a;
  b.blobs[0] = kiv_package::Blob::from_bytes({1, 2, 4});
  EXPECT_NE(b.build_digest(), digest);

  // Same bindings, other list: each list is counted on its own.
  Application c = a;
  std::swap(c.inputs, c.outputs);
  EXPECT_NE(c.build_digest(), digest);
}

}  // namespace
