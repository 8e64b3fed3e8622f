#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::probe {

/// What one probe operation found.
struct ProbeRead {
  bool bound = false;                ///< library loaded and every export found
  bool open = false;                 ///< JLINK_IsOpen said open, so the read was made
  int readResult = 0;                ///< JLINK_ReadMem's result when open (0: read OK)
  std::vector<std::uint8_t> buffer;  ///< zero-filled (also when not bound), then what the read left
};

/// One memory read through the probe: where, how much, and into how large a buffer.
struct MemoryRead {
  std::uint32_t address = 0;
  std::uint32_t length = 0;     ///< bytes asked of the driver
  std::size_t bufferSize = 0;   ///< at least `length`; the bytes beyond stay zero
  bool driverLog = false;       ///< have the driver log into "jlink.log" in the current directory
};

/// Address and length of the chip identity (the factory copy of the chip's address).
inline constexpr std::uint32_t kChipIdentityAddress = 0x00081A20;
inline constexpr std::uint32_t kChipIdentityLength = 8;
/// Size of the chip identity: the 8 bytes read, then two that stay zero.
inline constexpr std::size_t kChipIdentitySize = 10;
/// Address and length of the ID area read back after a burn.
inline constexpr std::uint32_t kIdAreaAddress = 0x0015A000;
inline constexpr std::uint32_t kIdAreaLength = 2048;

/// Binds the driver afresh and runs the whole probe sequence (open, identify, select SWD,
/// connect, halt, one read when open, close), tracing as it goes. Never unloads the driver.
[[nodiscard]] ProbeRead RunProbeSequence(const std::string& driver, const MemoryRead& read);

/// Reads the 8 bytes of chip identity at 0x00081A20 into a 10-byte zero buffer.
[[nodiscard]] ProbeRead ReadChipIdentity(const std::string& driver);

/// Reads the 2048-byte ID area at 0x0015A000, with the driver log "jlink.log" set first.
[[nodiscard]] ProbeRead ReadIdArea(const std::string& driver);

/// The chip-ID text: every buffer byte as "%02X" (20 digits for the chip identity);
/// empty when the probe was not open.
[[nodiscard]] std::string ChipIdText(const ProbeRead& read);

}  // namespace pelmo::probe
