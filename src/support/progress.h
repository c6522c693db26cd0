// How far a long piece of work has come. Library code that walks a package, a profile or a
// device load reports through a Progress& passed in by the front end (no_progress() when nobody
// watches) and never draws anything itself. Reports come between units of work (a tile batch,
// a tile, a blob, a call), never per sample, so a report may cost a virtual call and a clock
// read at most.
#pragma once

#include <cstdint>

namespace kiv_support {

class Progress {
 public:
  virtual ~Progress() = default;
  // `done` units of `total` are complete (done <= total).
  virtual void units(uint64_t done, uint64_t total) = 0;
  // `count` more bytes were moved since the last report.
  virtual void bytes(uint64_t count) { (void)count; }
};

// A Progress that ignores every report.
Progress& no_progress();

}  // namespace kiv_support
