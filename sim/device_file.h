#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/memory_map.h"

namespace pelmo::sim {

/// Why an access to a simulated device failed.
enum class DeviceError {
  kNone,           ///< The access succeeded.
  kNoDevice,       ///< No file at the path.
  kNotADevice,     ///< The file is not a simulated RSL10 (wrong header or size).
  kOutsideMemory,  ///< The address range is not inside one modelled region.
  kIo,             ///< The file could not be read or written.
};

/// A short English description of an error, for reports and messages.
[[nodiscard]] std::string_view DeviceErrorText(DeviceError error);

/// The chip identity: the 8 bytes at 0x00081A20, first byte first.
using ChipId = std::array<std::uint8_t, kChipIdSize>;

/// Makes a fresh device at `path` (replacing any file there): NVR and main flash erased to
/// 0xFF, the chip identity at 0x00081A20. Removes the device's fault counters.
[[nodiscard]] DeviceError CreateDevice(const std::string& path, const ChipId& chipId);

/// Checks that `path` holds a simulated device.
[[nodiscard]] DeviceError CheckDevice(const std::string& path);

/// Reads target memory under a shared file lock; `out` is untouched on any error.
[[nodiscard]] DeviceError ReadMemory(const std::string& path, std::uint32_t address,
                                     std::span<std::uint8_t> out);

/// Writes target memory under an exclusive file lock, so that no reader sees it half done.
[[nodiscard]] DeviceError WriteMemory(const std::string& path, std::uint32_t address,
                                      std::span<const std::uint8_t> bytes);

}  // namespace pelmo::sim
