// The schema's field numbering must reproduce the wire positions every other package writer
// uses. Each struct is built with a distinct value in every field and its raw data section and
// pointer section are checked byte by byte.
#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <string>

#include "package/schema/application.capnp.h"

namespace {

namespace wire = kiv_package::wire;

// Expected section sizes of one struct: data_words counts 8-byte words of the data section and
// pointers counts pointer slots.
struct Layout {
  size_t data_words;
  size_t pointers;
};

// A data-section field: byte offset, width in bytes and the value expected there.
struct Slot {
  size_t offset;
  size_t width;
  uint64_t value;
};

// Assembles width bytes starting at offset as a little-endian integer, the way Cap'n Proto stores
// data fields: bytes 04 03 02 01 at offset 0 with width 4 give 0x01020304. Callers keep width at
// most 8 and offset plus width inside the section.
uint64_t read_le(capnp::Data::Reader data, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{data[offset + i]} << (8 * i);
  return v;
}

void expect_layout(capnp::AnyStruct::Reader s, Layout layout, std::initializer_list<Slot> slots) {
  const auto data = s.getDataSection();
  // ASSERT returns from this helper only, not from the calling test; once the size matches, slot
  // offsets written for that layout stay inside the section.
  ASSERT_EQ(data.size(), layout.data_words * 8);
  EXPECT_EQ(s.getPointerSection().size(), layout.pointers);
  // Every byte not covered by a slot stays zero, so no field landed somewhere unexpected.
  std::vector<bool> covered(data.size());
  // Slots may come in any offset order, as Segment's do; each is read on its own and its bytes are
  // marked covered.
  for (const Slot& slot : slots) {
    EXPECT_EQ(read_le(data, slot.offset, slot.width), slot.value) << "at byte " << slot.offset;
    for (size_t i = 0; i < slot.width; ++i) covered[slot.offset + i] = true;
  }
  // Uncovered bytes include padding between fields, such as bytes 12 to 15 of the two-word
  // Application section.
  for (size_t i = 0; i < data.size(); ++i)
    if (!covered[i]) {
      EXPECT_EQ(data[i], 0) << "stray byte " << i;
    }
}

std::string text_at(capnp::AnyStruct::Reader s, size_t index) {
  return s.getPointerSection()[index].getAs<capnp::Text>().cStr();
}
// AnyList's size works for any element type, so one helper checks struct lists and primitive lists
// alike.
size_t list_size_at(capnp::AnyStruct::Reader s, size_t index) {
  return s.getPointerSection()[index].getAs<capnp::AnyList>().size();
}

// Each list gets a distinct length, 1 through 8, so the length read back shows which field went to
// which pointer slot; the three 32-bit fields get distinct values for the same reason.
TEST(Schema, ApplicationRoot) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<wire::Application>();
  root.setSchemaVersion(0x01020304);
  root.setCompilerVersion("compiler");
  root.setTarget("target");
  root.setTileMemoryBase(0x11121314);
  root.setTileMemorySize(0x21222324);
  root.initBlobs(1);
  root.initTiles(2);
  root.initInputs(3);
  root.initOutputs(4);
  root.initWeights(5);
  // The nested struct is a struct pointer, not a list, so it is identified by its startup mark
  // instead of a length.
  root.initHostExchange().setStartupMark(7);
  root.initEntryPoints(6);
  root.initBuildDigest(7);
  root.initDeviceConfigWrites(8);

  const capnp::AnyStruct::Reader s = root.asReader();
  // Two data words hold the version, base and size at bytes 0, 4 and 8, and the 11 pointers follow
  // the order of the setters above.
  expect_layout(s, {2, 11}, {{0, 4, 0x01020304}, {4, 4, 0x11121314}, {8, 4, 0x21222324}});
  EXPECT_EQ(text_at(s, 0), "compiler");
  EXPECT_EQ(text_at(s, 1), "target");
  EXPECT_EQ(list_size_at(s, 2), 1u);
  EXPECT_EQ(list_size_at(s, 3), 2u);
  EXPECT_EQ(list_size_at(s, 4), 3u);
  EXPECT_EQ(list_size_at(s, 5), 4u);
  EXPECT_EQ(list_size_at(s, 6), 5u);
  EXPECT_EQ(s.getPointerSection()[7].getAs<wire::HostExchange>().getStartupMark(), 7u);
  EXPECT_EQ(list_size_at(s, 8), 6u);
  // buildDigest is a Data blob, so its byte count rather than a list size identifies it.
  EXPECT_EQ(s.getPointerSection()[9].getAs<capnp::Data>().size(), 7u);
  EXPECT_EQ(list_size_at(s, 10), 8u);
}

TEST(Schema, BlobAndTileStructs) {
  capnp::MallocMessageBuilder message;
  auto blob = message.initRoot<wire::Blob>();
  blob.initSha256(3);
  blob.setUncompressedSize(0x0102030405060708);
  blob.setCodec(wire::BlobCodec::ZSTD);
  blob.initData(5);
  const capnp::AnyStruct::Reader b = blob.asReader();
  // The 64-bit size fills the first word; the codec enum is a 16-bit value at byte 8, where ZSTD
  // is expected to be enumerant 1, and bytes 10 to 15 stay zero. The two Data pointers are told
  // apart by lengths 3 and 5.
  expect_layout(b, {2, 2}, {{0, 8, 0x0102030405060708}, {8, 2, 1}});
  EXPECT_EQ(b.getPointerSection()[0].getAs<capnp::Data>().size(), 3u);
  EXPECT_EQ(b.getPointerSection()[1].getAs<capnp::Data>().size(), 5u);

  // initRoot on the same message replaces the root, so each struct below is checked on a fresh
  // root.
  auto tile = message.initRoot<wire::TileImage>();
  tile.setPhysicalTile(0x01010101);
  tile.setEntryPoint(0x02020202);
  tile.initSegments(4);
  tile.setCommandAddress(0x03030303);
  tile.setDiagnosticAddress(0x04040404);
  const capnp::AnyStruct::Reader t = tile.asReader();
  expect_layout(t, {2, 1},
                {{0, 4, 0x01010101}, {4, 4, 0x02020202}, {8, 4, 0x03030303}, {12, 4, 0x04040404}});
  EXPECT_EQ(list_size_at(t, 0), 4u);

  auto segment = message.initRoot<wire::Segment>();
  segment.setAddress(0x11);
  segment.setMemorySize(0x22);
  segment.setBlobIndex(0x33);
  segment.setBlobOffset(0x0405060708090A0B);
  segment.setFileSize(0x55);
  segment.setFlags(0x66);
  // fileSize is expected at byte 12, filling the gap after blobIndex before the 8-byte blobOffset
  // at 16; flags sit at 24 with bytes 28 to 31 left zero.
  expect_layout(segment.asReader(), {4, 0},
                {{0, 4, 0x11},
                 {4, 4, 0x22},
                 {8, 4, 0x33},
                 {16, 8, 0x0405060708090A0B},
                 {12, 4, 0x55},
                 {24, 4, 0x66}});
}

TEST(Schema, BindingStructs) {
  capnp::MallocMessageBuilder message;
  auto binding = message.initRoot<wire::Binding>();
  binding.setName("name");
  binding.setDtype("dtype");
  binding.initShape(3);
  binding.initSlices(2);
  const capnp::AnyStruct::Reader b = binding.asReader();
  // With no slots and zero data words this checks only that the data section is empty.
  expect_layout(b, {0, 4}, {});
  EXPECT_EQ(text_at(b, 0), "name");
  EXPECT_EQ(text_at(b, 1), "dtype");
  EXPECT_EQ(list_size_at(b, 2), 3u);
  EXPECT_EQ(list_size_at(b, 3), 2u);

  auto slice = message.initRoot<wire::RegionSlice>();
  slice.setTile(0x01);
  slice.setTileAddress(0x02);
  slice.setFileOffset(0x0303030303);
  slice.setSize(0x0404040404);
  // Two 32-bit fields share word 0, then each 64-bit field takes a word of its own: 3 words in
  // all.
  expect_layout(slice.asReader(), {3, 0},
                {{0, 4, 0x01}, {4, 4, 0x02}, {8, 8, 0x0303030303}, {16, 8, 0x0404040404}});
}

TEST(Schema, HostExchangeStructs) {
  capnp::MallocMessageBuilder message;
  auto exchange = message.initRoot<wire::HostExchange>();
  exchange.setStartupMark(0x01);
  exchange.setCommandPage(0x02);
  exchange.setCommandOffset(0x0303030303);
  exchange.initPages(1);
  exchange.initAttachOrder(2);
  exchange.initCalls(3);
  const capnp::AnyStruct::Reader x = exchange.asReader();
  // commandOffset is 64-bit, so it starts at the next word boundary, byte 8.
  expect_layout(x, {2, 3}, {{0, 4, 0x01}, {4, 4, 0x02}, {8, 8, 0x0303030303}});
  EXPECT_EQ(list_size_at(x, 0), 1u);
  EXPECT_EQ(list_size_at(x, 1), 2u);
  EXPECT_EQ(list_size_at(x, 2), 3u);

  auto page = message.initRoot<wire::HostPage>();
  page.setIndex(0x0A);
  page.setSize(0x0B0B0B0B0B);
  expect_layout(page.asReader(), {2, 0}, {{0, 4, 0x0A}, {8, 8, 0x0B0B0B0B0B}});

  // Five pointers in order: name, inputs, outputs, inputBatchEnds, outputBatchEnds; list lengths 1
  // to 4 tell them apart.
  auto call = message.initRoot<wire::HostCall>();
  call.setName("call");
  call.setCommand(0x01);
  call.setPhases(0x02);
  call.initInputs(1);
  call.initOutputs(2);
  call.setInvocations(5);
  call.initInputBatchEnds(3);
  call.initOutputBatchEnds(4);
  const capnp::AnyStruct::Reader c = call.asReader();
  // invocations defaults to 1 and is stored XOR 1: 5 is 4 on the wire.
  expect_layout(c, {2, 5}, {{0, 4, 0x01}, {4, 4, 0x02}, {8, 4, 5 ^ 1}});
  EXPECT_EQ(text_at(c, 0), "call");
  EXPECT_EQ(list_size_at(c, 1), 1u);
  EXPECT_EQ(list_size_at(c, 2), 2u);
  EXPECT_EQ(list_size_at(c, 3), 3u);
  EXPECT_EQ(list_size_at(c, 4), 4u);

  auto slice = message.initRoot<wire::HostSlice>();
  slice.setPage(0x01);
  slice.setPageOffset(0x0202020202);
  slice.setFileOffset(0x0303030303);
  slice.setSize(0x0404040404);
  // page takes bytes 0 to 3; bytes 4 to 7 are padding that must stay zero before the three 64-bit
  // fields.
  expect_layout(slice.asReader(), {4, 0},
                {{0, 4, 0x01}, {8, 8, 0x0202020202}, {16, 8, 0x0303030303}, {24, 8, 0x0404040404}});
}

TEST(Schema, EntryPointAndConfigWrite) {
  capnp::MallocMessageBuilder message;
  auto entry = message.initRoot<wire::EntryPoint>();
  entry.setName("main");
  entry.setCommand(0x0A0B);
  entry.setExternalSyncs(0x0C0D);
  const capnp::AnyStruct::Reader e = entry.asReader();
  expect_layout(e, {1, 1}, {{0, 4, 0x0A0B}, {4, 4, 0x0C0D}});
  EXPECT_EQ(text_at(e, 0), "main");

  auto write = message.initRoot<wire::DeviceConfigWrite>();
  write.setOffset(0x10);
  write.setValue(0xDEADBEEF);
  // value uses all 32 bits, so a truncated or shifted field would show.
  expect_layout(write.asReader(), {1, 0}, {{0, 4, 0x10}, {4, 4, 0xDEADBEEF}});
}

TEST(Schema, InvocationsDefaultIsStoredXorOne) {
  capnp::MallocMessageBuilder message;
  auto call = message.initRoot<wire::HostCall>();
  // A zero slot reads as one invocation; writing zero stores one.
  EXPECT_EQ(call.asReader().getInvocations(), 1u);
  call.setInvocations(0);
  const capnp::AnyStruct::Reader c = call.asReader();
  // Reading byte 8 raw shows the stored 0 ^ 1 = 1, while the getter below returns 0.
  EXPECT_EQ(read_le(c.getDataSection(), 8, 4), 1u);
  EXPECT_EQ(call.asReader().getInvocations(), 0u);
}

}  // namespace
