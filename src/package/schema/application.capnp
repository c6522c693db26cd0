# The application package: one message whose root is an Application. Field numbers fix the
# wire positions, so fields are only ever appended, never reordered or renumbered.
@0xaa39040719ce6abb;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kiv_package::wire");

struct Application @0xe18d7284ed3241a7 {
  schemaVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  blobs @5 :List(Blob);
  tiles @6 :List(TileImage);
  inputs @7 :List(Binding);
  outputs @8 :List(Binding);
  weights @9 :List(Binding);
  hostExchange @10 :HostExchange;
  entryPoints @11 :List(EntryPoint);
  buildDigest @12 :Data;
  deviceConfigWrites @13 :List(DeviceConfigWrite);
}

enum BlobCodec @0xb53714991881ce62 {
  raw @0;
  zstd @1;
}

struct Blob @0x8cccbb621c4f15f2 {
  sha256 @0 :Data;
  uncompressedSize @1 :UInt64;
  codec @2 :BlobCodec;
  data @3 :Data;
}

struct TileImage @0xe480043a23546158 {
  physicalTile @0 :UInt32;
  entryPoint @1 :UInt32;
  segments @2 :List(Segment);
  commandAddress @3 :UInt32;
  diagnosticAddress @4 :UInt32;
}

struct Segment @0xb7b7b8cfa3733e56 {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  blobIndex @2 :UInt32;
  blobOffset @3 :UInt64;
  fileSize @4 :UInt32;
  flags @5 :UInt32;
}

struct Binding @0xdb66414e375437f1 {
  name @0 :Text;
  dtype @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
}

struct RegionSlice @0xd633e1f1d873d3f7 {
  tile @0 :UInt32;
  tileAddress @1 :UInt32;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange @0xb5fa21fc2dbcc289 {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attachOrder @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage @0xd93c464d70969b88 {
  index @0 :UInt32;
  size @1 :UInt64;
}

struct HostCall @0x9f8c61bec57d5462 {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  inputs @3 :List(HostSlice);
  outputs @4 :List(HostSlice);
  invocations @5 :UInt32 = 1;
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice @0xd0e15e5e9dd9b043 {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  fileOffset @2 :UInt64;
  size @3 :UInt64;
}

struct EntryPoint @0x986791dda566655b {
  name @0 :Text;
  command @1 :UInt32;
  externalSyncs @2 :UInt32;
}

struct DeviceConfigWrite @0x8ac477a2311e5825 {
  offset @0 :UInt32;
  value @1 :UInt32;
}
