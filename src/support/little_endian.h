// Little-endian loads and stores over byte spans, checked against the span's bounds: ELF files,
// package words and device records are all little-endian, and every offset into them comes from
// outside. A load or store outside the span is refused (nullopt / false), never performed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace kiv_support {

// Whether [offset, offset + width) lies inside a span of `size` bytes, without overflow.
constexpr bool fits(size_t size, size_t offset, size_t width) {
  return offset <= size && size - offset >= width;
}

// On a little-endian host a load or store is one copy of the bytes, which the compiler turns
// into a single unaligned access; elsewhere the bytes are assembled one by one.
template <class T>
std::optional<T> load_le(std::span<const uint8_t> bytes, size_t offset) {
  if (!fits(bytes.size(), offset, sizeof(T))) return std::nullopt;
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
  } else {
    for (size_t k = 0; k < sizeof(T); ++k) value |= static_cast<T>(bytes[offset + k]) << (8 * k);
  }
  return value;
}

template <class T>
bool store_le(std::span<uint8_t> bytes, size_t offset, T value) {
  if (!fits(bytes.size(), offset, sizeof(T))) return false;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
  } else {
    for (size_t k = 0; k < sizeof(T); ++k)
      bytes[offset + k] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * k));
  }
  return true;
}

inline std::optional<uint16_t> load_le16(std::span<const uint8_t> b, size_t offset) {
  return load_le<uint16_t>(b, offset);
}
inline std::optional<uint32_t> load_le32(std::span<const uint8_t> b, size_t offset) {
  return load_le<uint32_t>(b, offset);
}
inline std::optional<uint64_t> load_le64(std::span<const uint8_t> b, size_t offset) {
  return load_le<uint64_t>(b, offset);
}
inline bool store_le16(std::span<uint8_t> b, size_t offset, uint16_t value) {
  return store_le<uint16_t>(b, offset, value);
}
inline bool store_le32(std::span<uint8_t> b, size_t offset, uint32_t value) {
  return store_le<uint32_t>(b, offset, value);
}
inline bool store_le64(std::span<uint8_t> b, size_t offset, uint64_t value) {
  return store_le<uint64_t>(b, offset, value);
}

}  // namespace kiv_support
