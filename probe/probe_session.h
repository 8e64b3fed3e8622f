#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/size_rotation.h"

namespace pelmo::probe {

/// One memory read through the probe: where, how much, and into how large a buffer.
struct MemoryRead {
  std::uint32_t address = 0;
  std::uint32_t length = 0;     ///< bytes asked of the driver
  std::size_t bufferSize = 0;   ///< at least `length`; the bytes beyond stay zero
};

/// What one probe session is asked to do.
struct SessionRequest {
  std::vector<MemoryRead> reads;  ///< made in order while the probe is open; the first failure ends them
  bool driverLog = false;         ///< have the driver log into "jlink.log" in the current directory
  /// The probe to open, by its USB serial number; unset: the driver's default probe, no selection.
  std::optional<std::uint32_t> probeSerial;
  /// The GDB server of the request's target ("HOST:PORT" or a serial device), for a probe reached
  /// through one; empty: the probe's own default.
  std::string gdbServer;
};

/// How a probe session ended.
enum class ProbeStatus {
  Read,               ///< every read was made and returned 0
  DriverNotLoadable,  ///< the library could not be loaded or lacks an export: nothing was called
  NotOpen,            ///< JLINK_IsOpen said the probe is not open: no read was made
  ReadFailed,         ///< a read returned non-zero (`readResult`)
  NotSelected,        ///< the request names a probe the driver cannot select (`driverError` says why):
                      ///< no such probe on USB, or a driver without JLINK_EMU_SelectByUSBSN; nothing opened
};

/// What one probe session found.
struct ProbeSession {
  ProbeStatus status = ProbeStatus::DriverNotLoadable;
  /// DriverNotLoadable, NotSelected: why; NotOpen: what JLINK_Open said (may be empty), or the GDB
  /// server and why it is not reached; ReadFailed through a GDB server: the server and why.
  std::string driverError;
  int readResult = 0;          ///< the first non-zero JLINK_ReadMem result, else 0
  /// One zero-filled buffer per read (also when nothing was read), then what the read left.
  std::vector<std::vector<std::uint8_t>> buffers;
  [[nodiscard]] bool bound() const { return status != ProbeStatus::DriverNotLoadable; }
  [[nodiscard]] bool open() const { return status == ProbeStatus::Read || status == ProbeStatus::ReadFailed; }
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
/// connect, halt, the reads when open, close), tracing as it goes. Never unloads the driver.
/// The driver keeps one probe connection in process-wide state, so sessions of one process
/// take turns: a second caller waits until the first has closed the probe. The driver only ever
/// appends to its log, so with `request.driverLog` the log is rotated by `driverLog` first.
[[nodiscard]] ProbeSession RunProbeSequence(const std::string& driver, const SessionRequest& request,
                                            const platform::SizeRotation& driverLog = {});

/// The chip identity read: 8 bytes at 0x00081A20 into a 10-byte zero buffer.
[[nodiscard]] SessionRequest ChipIdentityRequest();

/// The name of the driver log, in the current directory.
inline constexpr const char* kDriverLogName = "jlink.log";

/// The ID area read: 2048 bytes at 0x0015A000, with the driver log "jlink.log" set first.
[[nodiscard]] SessionRequest IdAreaRequest();

/// The chip-ID text: every byte of the first buffer as "%02X" (20 digits for the chip
/// identity); empty when the probe was not open.
[[nodiscard]] std::string ChipIdText(const ProbeSession& session);

/// A fixed word for a session status ("read", "driver-not-loadable", "not-open", "read-failed",
/// "probe-not-selected").
[[nodiscard]] const char* ProbeStatusCode(ProbeStatus status);

/// One probe the driver finds on USB.
struct AttachedProbe {
  std::uint32_t serial = 0;
  std::string product;
  std::string nickname;
};

/// The probes on USB, as JLINK_EMU_GetList finds them.
struct ProbeListing {
  bool bound = false;          ///< the driver was loaded
  bool listable = false;       ///< it has JLINK_EMU_GetList
  std::string error;           ///< why there is no listing
  std::vector<AttachedProbe> probes;
};

/// Lists the attached probes through the driver, in its turn with the probe sessions.
[[nodiscard]] ProbeListing ListProbes(const std::string& driver);

}  // namespace pelmo::probe
