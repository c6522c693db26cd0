# The cycle profile: one message whose root is a Profile. Field numbers fix the wire positions,
# so fields are only ever appended, never reordered or renumbered.
@0xe47459d8d645ee77;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("kiv_profile::profile_wire");

struct Profile @0xc7841080008be043 {
  schemaVersion @0 :UInt32;
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}

struct TileProfile @0xcca49263ace13144 {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample @0x882071c9602a2520 {
  step @0 :ProfileStep;
  startCycle @1 :UInt32;
  endCycle @2 :UInt32;
}

enum StepKind @0xd585d21e372ce0bd {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

struct ProfileStep @0xcbf18390b21ce0ac {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :StepKind;
  kernel @5 :Text;
  metadata @6 :List(MetadataEntry);
}

struct MetadataEntry @0xb31788dfc688fbf3 {
  name @0 :Text;
  value @1 :Text;
}
