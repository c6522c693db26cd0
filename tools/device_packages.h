// Packages a device can load: whole loader batches of tiles whose images begin at the secondary
// loader address, with a host-exchange table holding an ordinary call and a streaming call.
#pragma once

#include <cstdint>
#include <vector>

#include "package/application.h"

namespace kiv_fixtures {

// `tiles` tiles (a multiple of 64) with distinct images of `image_bytes` at 0x4C010, and the
// host exchange:
//   pages 0 (command page, 4096 bytes), 1 (256), 2 (256), 3 (64), attached in that order;
//   startup mark 7; the command word at page 0 offset 8;
//   "scale" (command 1, 2 phases): input slices page 1 [0,16) <- data [0,16) and
//       page 1 [32,48) <- [16,32); output page 2 [0,32) -> [0,32), and page 2 [64,72) ->
//       [40,48), so output bytes 32..39 are covered by no slice;
//   "stream" (command 2, 11 phases): three 16-byte input slices sharing page 3 [0,16), one
//       batch each; two 16-byte output slices sharing page 3 [16,32), output batch ends [1, 2].
kiv_package::Application loadable_application(uint32_t tiles = 64, uint32_t image_bytes = 256);

std::vector<uint8_t> loadable_package(uint32_t tiles = 64, uint32_t image_bytes = 256);

}  // namespace kiv_fixtures
