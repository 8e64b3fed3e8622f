#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmo::sim {

inline constexpr std::uint32_t kNvrStart = 0x00080000;
inline constexpr std::uint32_t kNvrSize = 0x2000;
inline constexpr std::uint32_t kNvr4Start = 0x00081800;
inline constexpr std::uint32_t kFlashStart = 0x00100000;
inline constexpr std::uint32_t kFlashSize = 0x60000;
inline constexpr std::uint32_t kPageSize = 2048;
inline constexpr std::uint32_t kPageCount = kFlashSize / kPageSize;
inline constexpr std::uint32_t kChipIdAddress = 0x00081A20;
inline constexpr std::uint32_t kChipIdSize = 8;
inline constexpr std::uint32_t kIdcode = 0x2BA01477;
inline constexpr std::uint8_t kErased = 0xFF;

/// The device file: a small header, then the NVR image, then the main flash image.
inline constexpr std::uint32_t kHeaderSize = 16;
inline constexpr std::uint32_t kDeviceFileSize = kHeaderSize + kNvrSize + kFlashSize;

/// One contiguous block of modelled memory and where its bytes lie in the device file.
struct Region {
  std::string_view name;     ///< Name used in reports, e.g. "main flash".
  std::uint32_t start;       ///< First address.
  std::uint32_t size;        ///< Size in bytes.
  std::uint32_t fileOffset;  ///< Offset of the first byte in the device file.
};

inline constexpr Region kRegions[] = {
    {"NVR", kNvrStart, kNvrSize, kHeaderSize},
    {"main flash", kFlashStart, kFlashSize, kHeaderSize + kNvrSize},
};

/// True when all of [address, address + length) lies inside `region`.
[[nodiscard]] constexpr bool Contains(const Region& region, std::uint32_t address,
                                      std::uint64_t length) {
  return address >= region.start && address - region.start < region.size &&
         length <= region.size - (address - region.start);
}

/// The region that holds all of [address, address + length), if one does.
[[nodiscard]] constexpr std::optional<Region> RegionOf(std::uint32_t address, std::uint64_t length) {
  for (const Region& r : kRegions) {
    if (Contains(r, address, length)) return r;
  }
  return std::nullopt;
}

/// True when all of [address, address + length) lies in main flash.
[[nodiscard]] constexpr bool InMainFlash(std::uint32_t address, std::uint64_t length) {
  return Contains(kRegions[1], address, length);
}

/// True when [address, address + length) overlaps NVR4, the factory data the probe only reads.
[[nodiscard]] constexpr bool TouchesFactoryData(std::uint32_t address, std::uint64_t length) {
  const std::uint64_t end = std::uint64_t{address} + length;
  return length > 0 && address < kNvrStart + kNvrSize && end > kNvr4Start;
}

}  // namespace pelmo::sim
