// What the simulated device saw and did, kept for tests and for diagnosing a run: every request
// the host made, the autoloader traffic, the loader handshake, the bytes each tile received and
// the host-exchange session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_definition.h"

namespace kiv_sim {

struct IoctlCall {
  unsigned long request = 0;
  uintptr_t argument = 0;
  int error = 0;  // OS error the request failed with, 0 on success
};

// A write to one of the two HSP registers.
struct MarkWrite {
  uint32_t register_offset = 0;
  uint32_t value = 0;
};

struct Slot {
  uint64_t address = 0;
  uint32_t size = 0;
};

// Where the device is in bringing up an application.
enum class Stage {
  Reset,         // no bootloader in the tiles
  Batches,       // bootloader installed, taking tile batches
  SentinelSeen,  // execute sentinel taken, waiting for the final mark
  Running,       // application started
};

struct SimRecord {
  // Node and window.
  bool node_open = false;
  bool window_mapped = false;
  std::string path;  // path of the last open
  uint32_t opens = 0;

  // Driver requests, in the order issued (failed ones included).
  std::vector<IoctlCall> ioctls;
  bool kiv_attached = false;
  bool kiv_id_set = false;
  bool monitoring = false;
  bool accumulating_errors = false;
  uint32_t resets_notified = 0;
  std::optional<uint32_t> secondary_id;
  std::vector<dev::McuMessage> mailbox_requests;
  std::map<uint32_t, Slot> slots;  // slots attached now, by index
  uint32_t attach_requests = 0;

  // Autoloader: the words streamed since the last reset (control written with 0), every
  // descriptor and control write, and what the last install put into the tiles.
  std::vector<uint32_t> streamed_words;
  std::vector<uint32_t> descriptor_writes;
  std::vector<uint32_t> control_writes;
  std::vector<uint32_t> installed_bootloader;
  uint32_t installed_tiles = 0;

  // Loader handshake.
  Stage stage = Stage::Reset;
  std::vector<MarkWrite> marks;
  uint32_t exchange_enable_writes = 0;  // writes of 0x800 to 0x3044
  uint32_t batches = 0;                 // batches taken since the last install
  std::optional<uint32_t> final_mark;
  // Tile memory from 0x4C010 as the last load wrote it (frames x 992 bytes), by physical tile;
  // empty vectors when checks are off.
  std::map<uint32_t, std::vector<uint8_t>> tile_bytes;
  std::map<uint32_t, uint32_t> tile_frames;  // frames each tile received in the last load

  // Host exchange, once the application runs: the startup handshake completed, the phase
  // acknowledges the device cleared since, and the host calls its stand-in program finished
  // (known only with the package's table).
  bool session_started = false;
  uint32_t phases = 0;
  uint32_t host_calls = 0;

  // Protocol violations the device detected, in order.
  std::vector<std::string> violations;
};

// The final state in a few "key=value" lines: node_open, window_mapped, slots (indices, or
// "none"), stage, session_started, phases, host_calls, violations (the count), then one
// "violation=TEXT" line per violation. Written to record=PATH when the device is destroyed.
std::string summary(const SimRecord& record);

}  // namespace kiv_sim
