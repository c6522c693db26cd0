// The Progress nobody watches.
#include "support/progress.h"

namespace kiv_support {

namespace {

class NoProgress final : public Progress {
 public:
  void units(uint64_t, uint64_t) override {}
};

}  // namespace

Progress& no_progress() {
  static NoProgress none;
  return none;
}

}  // namespace kiv_support
