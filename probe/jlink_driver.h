#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelmo::probe {

/// The probe driver's exports that the station calls, bound by name at run time.
/// The pointers stay valid for the rest of the process: the library is never unloaded.
struct JlinkDriver {
  void (*SetLogFile)(const char* fileName) = nullptr;
  std::uint32_t (*GetDLLVersion)() = nullptr;
  int (*GetHardwareVersion)() = nullptr;
  std::uint32_t (*GetId)() = nullptr;
  int (*GetSN)() = nullptr;
  int (*ExecCommand)(const char* in, char* out, int bufferSize) = nullptr;
  int (*TIF_Select)(int interface) = nullptr;
  void (*SetSpeed)(std::uint32_t kHz) = nullptr;
  const char* (*Open)() = nullptr;
  void (*Close)() = nullptr;
  char (*IsOpen)() = nullptr;
  int (*Connect)() = nullptr;
  char (*Halt)() = nullptr;
  int (*ReadMem)(std::uint32_t address, std::uint32_t numBytes, void* data) = nullptr;
  // Probe selection: optional, a driver without them still serves the default probe.
  int (*EMU_SelectByUSBSN)(std::uint32_t serialNo) = nullptr;  ///< index >= 0, < 0 when not on USB
  int (*EMU_GetList)(int hostIfs, void* connectInfo, int maxInfos) = nullptr;  ///< probes found
};

/// Size of one JLINKARM_EMU_CONNECT_INFO record filled by EMU_GetList, and where its fields lie.
inline constexpr std::size_t kConnectInfoSize = 264;
inline constexpr std::size_t kConnectInfoProductOffset = 50;
inline constexpr std::size_t kConnectInfoNickNameOffset = 82;
inline constexpr std::size_t kConnectInfoTextSize = 32;
/// EMU_GetList's host interface bit for USB.
inline constexpr int kHostIfUsb = 1;

/// Loads the driver library (a bare name is searched like any shared library, a path is taken
/// as it is) and looks up every export the station's driver binding knows, in its fixed order.
/// Empty when the library cannot be loaded or an export is missing; the trace and `why` (when
/// given) say which.
[[nodiscard]] std::optional<JlinkDriver> BindJlinkDriver(const std::string& driver, std::string* why = nullptr);

}  // namespace pelmo::probe
