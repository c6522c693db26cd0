// Values of the device protocol that several of the driver client's files use: the configuration
// registers it touches, the value that enables host exchange, the cadence and limit of every wait
// on an HSP mark, and the target its log events are emitted under.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kiv_driver {

// Configuration window registers the client touches.
namespace reg {
inline constexpr uint32_t kCcsr = 0x2000;
inline constexpr uint32_t kAutoloaderControl = 0x2068;
inline constexpr uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr uint32_t kAutoloaderData = 0x2070;
inline constexpr uint32_t kHostMark = 0x302C;
inline constexpr uint32_t kAcknowledge = 0x3030;
inline constexpr uint32_t kHostExchangeEnable = 0x3044;  // written with 0x800, never read
}  // namespace reg

inline constexpr uint32_t kHostExchangeEnableValue = 0x800;

// Register polls sleep this long between reads, so a change is seen within about 0.1 ms without
// spinning on the bus.
inline constexpr auto kPollInterval = std::chrono::microseconds(100);
// How long the device may take to clear an HSP mark.
inline constexpr auto kMarkTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kLogTarget = "kiv_driver";

}  // namespace kiv_driver
