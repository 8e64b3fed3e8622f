// The simulated probe driver: the probe driver's C API over the device files of the simulated
// probes (PELMO_SIM_TARGET, PELMO_SIM_PROBES). Every function is exported as JLINK_Xxx and as
// JLINKARM_Xxx.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sim/device_file.h"
#include "sim/fault_counter.h"
#include "sim/flash_programmer.h"
#include "sim/probe_list.h"
#include "text/intel_hex.h"

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

// One probe found on a host interface, as JLINK_EMU_GetList fills it: 264 bytes.
struct JLINKARM_EMU_CONNECT_INFO {
  // JLINK_EMU_GetList fills this field, Connection, USBAddr, HWVersion and the three strings; the
  // other fields stay zero.
  U32 SerialNumber;
  U8 Connection;  // 1 USB, 2 IP
  // Holds the probe's position in the current list, counted from 0.
  U32 USBAddr;
  U8 aIPAddr[16];
  int Time;
  U64 Time_us;
  U32 HWVersion;
  U8 abMACAddr[6];
  char acProduct[32];
  char acNickName[32];
  char acFWString[112];
  U8 abFlags[4];
  U8 abReserved[34];
};
// Callers pass an array of these and step through it by their own idea of the size, so neither the
// size nor an offset may drift when a field is edited.
static_assert(sizeof(JLINKARM_EMU_CONNECT_INFO) == 264);
// Three padding bytes follow Connection, because USBAddr must start on a multiple of 4.
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, Connection) == 4);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, USBAddr) == 8);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, Time) == 28);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, Time_us) == 32);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, HWVersion) == 40);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, abMACAddr) == 44);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, acProduct) == 50);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, acNickName) == 82);
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, acFWString) == 114);
// 226 + 4 flag bytes + 34 reserved bytes = 264, a multiple of 8, so the compiler adds no padding
// at the end.
static_assert(offsetof(JLINKARM_EMU_CONNECT_INFO, abFlags) == 226);

// C linkage keeps the symbol names unmangled, which PELMO_ALIAS needs as well: its alias attribute
// finds the target by the plain string "JLINK_<name>". The visibility attribute keeps the
// functions exported even in a build that hides symbols by default.
#define PELMO_API extern "C" __attribute__((visibility("default")))
// The second name of every function: the same code, exported as JLINKARM_<name>.
#define PELMO_ALIAS(ret, name, params) \
  PELMO_API ret JLINKARM_##name params __attribute__((alias("JLINK_" #name)))

namespace pelmo::sim {
namespace {

// Error codes of the driver.
constexpr int kNoProbeConnection = -256;
// Returned by JLINK_Connect, JLINK_ReadMem and the write functions while no probe is open.
constexpr int kNotOpen = -258;
// Returned when JLINK_EraseChip or JLINK_DownloadFile cannot program the pages, including data
// outside main flash.
constexpr int kProgramFailed = -266;
constexpr int kCannotOpenFile = -268;
constexpr int kUnknownFileFormat = -269;
// Covers both a write that touches factory data and one the device file refuses.
constexpr int kWriteFailed = -270;
constexpr int kNoDeviceSelected = -273;
constexpr int kFailed = -1;

constexpr U32 kDllVersion = 79401;
constexpr int kHardwareVersion = 110000;
constexpr const char* kFirmware = "Simulated probe V1.00 (pelmo-sim)";
constexpr int kCortexM3 = 3;
constexpr int kRegisterCount = 19;  // R0-R15, XPSR, MSP, PSP
// Used in two roles: as the bit tested in HostIFs and as the Connection value of a listed probe.
constexpr int kHostUsb = 1;

// The driver's whole state, one instance per process. Exported functions that use it lock the
// mutex first; the helpers that take a Probe expect it to be locked already. The usual order is
// JLINK_Open, JLINK_ExecCommand to choose the device, then JLINK_Connect, because opening clears
// the device choice and connecting requires it.
struct Probe {
  std::mutex mutex;
  std::string logPath;
  std::string target;          // device file of the open probe
  U32 serial = 0;              // serial number of the open probe
  // Owns the text behind the pointer JLINK_Open returns for selection failures, so that pointer
  // holds until a later open stores a new text.
  std::string openError;       // what the last failed JLINK_Open returned
  // JLINK_EMU_SelectByUSBSN: the probe for the next JLINK_Open, or why there is none. Neither
  // set: the default probe. Like the real driver's, one selection for the whole process.
  std::optional<U32> selected;
  // While this is not empty, JLINK_Open fails with it, whatever selected holds.
  std::string selectionError;
  bool open = false;
  bool deviceSelected = false;
  // True only after a successful JLINK_Connect, hence only while open; closing and reopening clear
  // it.
  bool connected = false;
  bool halted = false;
  int interface = 0;
  // Kept as given; only JLINK_GetSpeed limits it to 16 bits.
  U32 speedKhz = 4000;
  int resetType = 0;
  // Live in memory only and have no link to the device file; JLINK_Reset sets them all to 0.
  std::array<U32, kRegisterCount> registers{};
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe.
Probe& TheProbe() {
  static Probe probe;
  return probe;
}

// Only the exact value "1" switches a flag on; "true" or "01" leaves it off.
[[nodiscard]] bool Flag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

/// Appends one line to the driver log chosen with JLINK_SetLogFile, if any.
__attribute__((format(printf, 2, 3))) void Log(const Probe& probe, const char* format, ...) {
  if (probe.logPath.empty()) return;
  // Opened and closed for each line, so that the log is complete up to the last call if the host
  // program dies. A log that cannot be opened is ignored and never fails the call.
  std::FILE* file = std::fopen(probe.logPath.c_str(), "a");
  if (!file) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fputc('\n', file);
  std::fclose(file);
}

void CopyOut(char* out, int size, std::string_view text) {
  if (!out || size <= 0) return;
  // Leaves room for the terminator: "RSL10" into a 4-byte buffer becomes "RSL" plus the NUL.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::copy_n(text.begin(), n, out);
  out[n] = '\0';
}

[[nodiscard]] std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

[[nodiscard]] bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can have.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

/// Why no probe is attached, or nullptr when one is.
[[nodiscard]] const char* NoProbeReason(const std::string& target) {
  // The checks run from lasting causes to the counted fault. TakeFault comes last because it uses
  // up one count, which must not be spent on an open that would fail anyway. All results are
  // string literals, so they stay valid after the lock is released.
  if (target.empty()) return "No probe connected (PELMO_SIM_TARGET is not set)";
  if (Flag("PELMO_SIM_PROBE_ABSENT")) return "No probe connected (PELMO_SIM_PROBE_ABSENT=1)";
  switch (CheckDevice(target)) {
    case DeviceError::kNone: break;
    case DeviceError::kNoDevice: return "No probe connected (no device file for the probe)";
    default: return "No probe connected (the probe's device file is not a simulated device)";
  }
  if (TakeFault(target, Fault::kProbeAbsent)) return "No probe connected (simulated fault, probe-absent)";
  return nullptr;
}

/// The probes on USB now; none while PELMO_SIM_PROBE_ABSENT=1.
[[nodiscard]] ProbeList ProbesOnUsb() {
  // An empty list without an error: absent probes are a normal state here, not a configuration
  // fault.
  if (Flag("PELMO_SIM_PROBE_ABSENT")) return {};
  return ProbesFromEnvironment();
}

/// Chooses the device file for JLINK_Open: the selected probe's, else the default probe's.
/// Returns why no probe can be opened, or nullptr.
[[nodiscard]] const char* AttachProbe(Probe& p) {
  // Cleared first, so that a failed selection leaves no device file or serial number from an
  // earlier open.
  p.target.clear();
  p.serial = 0;
  // A failed selection does not fall back to the default probe; opening keeps failing until a
  // later selection succeeds.
  if (!p.selectionError.empty()) {
    p.openError = p.selectionError;
    return p.openError.c_str();
  }
  if (p.selected) {
    // Looked up again: the line may have changed since the selection.
    const ProbeList list = ProbesOnUsb();
    const auto probe = FindProbe(list, *p.selected);
    if (!probe) {
      p.openError = "No probe connected (no probe with serial number " + std::to_string(*p.selected) + ")";
      return p.openError.c_str();
    }
    p.target = probe->target;
    p.serial = probe->serial;
  } else {
    const char* target = std::getenv("PELMO_SIM_TARGET");
    // A std::string must not be built from a null pointer, so an unset variable becomes an empty
    // path, which NoProbeReason reports.
    p.target = target ? target : "";
    p.serial = kDefaultProbeSerial;
  }
  return NoProbeReason(p.target);
}

// Shared by JLINK_WriteMem and the single-value writes. Needs an open probe but no connection, and
// returns the byte count or a negative error code.
[[nodiscard]] int WriteTarget(Probe& probe, U32 address, const U8* data, U32 count) {
  if (!probe.open) return kNotOpen;
  // A null pointer is accepted only together with a count of 0.
  if (count > 0 && !data) return kFailed;
  // Tested before the file is touched, so a range that overlaps factory data is refused as a
  // whole.
  if (TouchesFactoryData(address, count)) return kWriteFailed;
  const DeviceError error = WriteMemory(probe.target, address, {data, count});
  Log(probe, "JLINK_WriteMem(0x%08X, %u) %s", address, count, DeviceErrorText(error).data());
  return error == DeviceError::kNone ? static_cast<int>(count) : kWriteFailed;
}

}  // namespace
}  // namespace pelmo::sim

using pelmo::sim::TheProbe;
using Lock = std::lock_guard<std::mutex>;

PELMO_API void JLINK_SetLogFile(const char* sFilename) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Null or an empty name turns logging off, and the Log call below then writes nothing.
  p.logPath = sFilename ? sFilename : "";
  pelmo::sim::Log(p, "JLINK_SetLogFile(\"%s\"): simulated probe driver log", p.logPath.c_str());
}
PELMO_ALIAS(void, SetLogFile, (const char* sFilename));

// Needs neither an open probe nor the lock, since it only returns a constant.
PELMO_API U32 JLINK_GetDLLVersion(void) { return pelmo::sim::kDllVersion; }
PELMO_ALIAS(U32, GetDLLVersion, (void));

PELMO_API int JLINK_GetHardwareVersion(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  return p.open ? pelmo::sim::kHardwareVersion : 0;
}
PELMO_ALIAS(int, GetHardwareVersion, (void));

PELMO_API void JLINK_GetFirmwareString(char* s, int BufferSize) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  pelmo::sim::CopyOut(s, BufferSize, p.open ? pelmo::sim::kFirmware : "");
}
PELMO_ALIAS(void, GetFirmwareString, (char* s, int BufferSize));

PELMO_API U32 JLINK_GetId(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Checks the device file on each call, so the result drops to 0 if the file goes away while the
  // probe is open.
  return p.open && pelmo::sim::CheckDevice(p.target) == pelmo::sim::DeviceError::kNone
             ? pelmo::sim::kIdcode
             : 0;
}
PELMO_ALIAS(U32, GetId, (void));

PELMO_API int JLINK_GetSN(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  return p.open ? static_cast<int>(p.serial) : 0;
}
PELMO_ALIAS(int, GetSN, (void));

// Understands one command, the choice of the device. "Device = rsl10" splits at the equals sign
// into "Device " and " rsl10"; trimming and the case-blind comparison accept both halves. A
// rejected command leaves an earlier choice in place.
PELMO_API int JLINK_ExecCommand(const char* pIn, char* pOut, int BufferSize) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  const std::string_view command = pIn ? pIn : "";
  const std::size_t equals = command.find('=');
  std::string_view error;
  if (equals == std::string_view::npos || !EqualNoCase(Trim(command.substr(0, equals)), "device")) {
    error = "Unknown command";
  } else if (!EqualNoCase(Trim(command.substr(equals + 1)), "RSL10")) {
    error = "Unknown device name";
  } else {
    p.deviceSelected = true;
  }
  // The precision argument is needed because command is a view. The temporary string for the error
  // lives until the end of this statement, long enough for Log.
  Log(p, "JLINK_ExecCommand(\"%.*s\") %s", static_cast<int>(command.size()), command.data(),
      error.empty() ? "O.K." : std::string(error).c_str());
  // On success this stores an empty string, so a caller can also judge the result by the first
  // character of pOut.
  CopyOut(pOut, BufferSize, error);
  return error.empty() ? 0 : kFailed;
}
PELMO_ALIAS(int, ExecCommand, (const char* pIn, char* pOut, int BufferSize));

PELMO_API int JLINK_TIF_Select(int Interface) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // A refused value leaves the previous interface in place.
  if (Interface != 0 && Interface != 1) return 1;
  p.interface = Interface;
  return 0;
}
PELMO_ALIAS(int, TIF_Select, (int Interface));

PELMO_API void JLINK_SetSpeed(U32 Speed) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  p.speedKhz = Speed;
}
PELMO_ALIAS(void, SetSpeed, (U32 Speed));

PELMO_API U16 JLINK_GetSpeed(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Limits before narrowing: 70000 is reported as 65535, where the cast alone would wrap it to
  // 4464.
  return static_cast<U16>(std::min<U32>(p.speedKhz, 0xFFFF));
}
PELMO_ALIAS(U16, GetSpeed, (void));

PELMO_API int JLINK_GetDeviceFamily(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Known as soon as the device is chosen on an open probe; JLINK_Connect is not needed.
  return p.open && p.deviceSelected ? pelmo::sim::kCortexM3 : 0;
}
PELMO_ALIAS(int, GetDeviceFamily, (void));

PELMO_API const char* JLINK_Open(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Opening twice succeeds and changes nothing. A probe selected in the meantime takes effect only
  // after JLINK_Close and another JLINK_Open.
  if (p.open) return nullptr;
  const char* error = pelmo::sim::AttachProbe(p);
  p.open = error == nullptr;
  // Runs after a failed open too, so each real attempt needs the device chosen again before
  // JLINK_Connect.
  p.deviceSelected = p.connected = p.halted = false;
  pelmo::sim::Log(p, "JLINK_Open() %s", error ? error : "O.K.");
  return error;
}
PELMO_ALIAS(const char*, Open, (void));

PELMO_API void JLINK_Close(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // The probe selection survives closing, so the next JLINK_Open goes to the same serial number.
  p.open = p.connected = p.halted = false;
  pelmo::sim::Log(p, "JLINK_Close()");
}
PELMO_ALIAS(void, Close, (void));

PELMO_API char JLINK_IsOpen(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  return p.open ? 1 : 0;
}
PELMO_ALIAS(char, IsOpen, (void));

PELMO_API int JLINK_Connect(void) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  int result = 0;
  // The first missing step decides the code: no open probe, then no chosen device, then a device
  // file that fails its check.
  if (!p.open) {
    result = kNotOpen;
  } else if (!p.deviceSelected) {
    result = kNoDeviceSelected;
  } else if (CheckDevice(p.target) != DeviceError::kNone) {
    result = kNoProbeConnection;
  }
  // A failed call also ends an earlier connection.
  p.connected = result == 0;
  Log(p, "JLINK_Connect() returns %d", result);
  return result;
}
PELMO_ALIAS(int, Connect, (void));

PELMO_API char JLINK_IsConnected(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Reports the remembered state and does not look at the device file again.
  return p.connected ? 1 : 0;
}
PELMO_ALIAS(char, IsConnected, (void));

PELMO_API char JLINK_Halt(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Here 0 means success and 1 failure, the reverse of the yes/no answer of JLINK_IsHalted.
  if (!p.connected) return 1;
  p.halted = true;
  return 0;
}
PELMO_ALIAS(char, Halt, (void));

PELMO_API char JLINK_IsHalted(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // A third answer, so that "not connected" is not mistaken for a running core.
  if (!p.connected) return -1;
  return p.halted ? 1 : 0;
}
PELMO_ALIAS(char, IsHalted, (void));

PELMO_API int JLINK_SetResetType(int Type) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Stores the new type and returns the previous one, 0 on the first call. JLINK_Reset acts the
  // same for every type.
  return std::exchange(p.resetType, Type);
}
PELMO_ALIAS(int, SetResetType, (int Type));

PELMO_API int JLINK_Reset(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  if (!p.connected) return pelmo::sim::kNoProbeConnection;
  // Registers can be written right after a reset, because JLINK_WriteReg demands a halted core;
  // JLINK_Go is needed to leave this state.
  p.halted = true;  // the core stops at its reset vector
  p.registers = {};
  return 0;
}
PELMO_ALIAS(int, Reset, (void));

PELMO_API void JLINK_Go(void) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  if (p.connected) p.halted = false;
}
PELMO_ALIAS(void, Go, (void));

// Takes no lock of its own: JLINK_Go locks the mutex, and locking a std::mutex twice in one thread
// is undefined.
PELMO_API void JLINK_GoIntDis(void) { JLINK_Go(); }
PELMO_ALIAS(void, GoIntDis, (void));

PELMO_API U32 JLINK_ReadReg(int RegIndex) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // An index outside 0 to 18 reads as 0, which looks the same as a register holding 0.
  if (RegIndex < 0 || RegIndex >= pelmo::sim::kRegisterCount) return 0;
  return p.registers[static_cast<std::size_t>(RegIndex)];
}
PELMO_ALIAS(U32, ReadReg, (int RegIndex));

PELMO_API char JLINK_WriteReg(int RegIndex, U32 Data) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Unlike reading, writing needs a connected and halted core; 1 reports any refusal.
  if (!p.connected || !p.halted || RegIndex < 0 || RegIndex >= pelmo::sim::kRegisterCount) return 1;
  p.registers[static_cast<std::size_t>(RegIndex)] = Data;
  return 0;
}
PELMO_ALIAS(char, WriteReg, (int RegIndex, U32 Data));

#ifndef PELMO_SIM_WITHOUT_READMEM
// Returns 0 on success, not a byte count as JLINK_WriteMem does. On an error pData keeps its old
// content.
PELMO_API int JLINK_ReadMem(U32 Addr, U32 NumBytes, void* pData) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  int result = 0;
  if (!p.open) {
    result = kNotOpen;
  } else if (Flag("PELMO_SIM_READMEM_FAIL") || (NumBytes > 0 && !pData) ||
             TakeFault(p.target, Fault::kReadMemFail)) {
    // The counted fault is the last condition tested, so a bad pointer or the global flag uses up
    // no count.
    result = kFailed;
  } else {
    // A missing or foreign device file looks like a lost probe, while a bad address range or a
    // file error gives the general failure code.
    switch (ReadMemory(p.target, Addr, {static_cast<U8*>(pData), NumBytes})) {
      case DeviceError::kNone: break;
      case DeviceError::kNoDevice:
      case DeviceError::kNotADevice: result = kNoProbeConnection; break;
      default: result = kFailed; break;
    }
  }
  Log(p, "JLINK_ReadMem(0x%08X, %u) returns %d", Addr, NumBytes, result);
  return result;
}
PELMO_ALIAS(int, ReadMem, (U32 Addr, U32 NumBytes, void* pData));
#endif

PELMO_API int JLINK_WriteMem(U32 Addr, U32 Count, const void* pData) {
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  // Success is the number of bytes written, so 4 bytes give 4 and any negative value is an error.
  return pelmo::sim::WriteTarget(p, Addr, static_cast<const U8*>(pData), Count);
}
PELMO_ALIAS(int, WriteMem, (U32 Addr, U32 Count, const void* pData));

namespace {
/// Writes a little-endian value; 0 on success like the WriteU8/U16/U32 functions.
template <typename T>
int WriteValue(U32 address, T value) {
  std::array<U8, sizeof(T)> bytes{};
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12, independent of the host's byte order.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<U8>(value >> (8 * i));
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  const int written = pelmo::sim::WriteTarget(p, address, bytes.data(), sizeof(T));
  // Turns the positive byte count into 0 and passes error codes through.
  return written < 0 ? written : 0;
}
}  // namespace

// The type of Data sets the width, so this writes exactly one byte, while the U16 and U32 versions
// write two and four.
PELMO_API int JLINK_WriteU8(U32 Addr, U8 Data) { return WriteValue(Addr, Data); }
PELMO_ALIAS(int, WriteU8, (U32 Addr, U8 Data));
PELMO_API int JLINK_WriteU16(U32 Addr, U16 Data) { return WriteValue(Addr, Data); }
PELMO_ALIAS(int, WriteU16, (U32 Addr, U16 Data));
PELMO_API int JLINK_WriteU32(U32 Addr, U32 Data) { return WriteValue(Addr, Data); }
PELMO_ALIAS(int, WriteU32, (U32 Addr, U32 Data));

PELMO_API int JLINK_EraseChip(void) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  if (!p.connected) return kNoProbeConnection;
  FlashPlan plan;
  for (U32 page = 0; page < kPageCount; ++page) {
    // Erasing is programming a plan of blank pages. It covers main flash only; plan.bytes stays 0,
    // which ProgramFlash does not read.
    plan.pages[kFlashStart + page * kPageSize].assign(kPageSize, kErased);
  }
  const DeviceError error = ProgramFlash(p.target, plan);
  Log(p, "JLINK_EraseChip() %s", DeviceErrorText(error).data());
  // After a failure, pages handled before it are already erased.
  return error == DeviceError::kNone ? 0 : kProgramFailed;
}
PELMO_ALIAS(int, EraseChip, (void));

PELMO_API int JLINK_DownloadFile(const char* sFileName, U32 Addr) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  if (!p.connected) return kNoProbeConnection;
  // Intel-HEX carries its own addresses; Addr matters only for raw binaries, which the
  // simulated line does not program.
  static_cast<void>(Addr);
  const pelmo::text::HexContent content = pelmo::text::ReadHexFile(sFileName ? sFileName : "");
  int result = 0;
  // An unreadable file gets its own code; every other HEX error counts as an unknown format.
  if (content.error.kind == pelmo::text::HexErrorKind::kFileUnreadable) {
    result = kCannotOpenFile;
  } else if (content.error.kind != pelmo::text::HexErrorKind::kNone) {
    result = kUnknownFileFormat;
  } else {
    const FlashPlan plan = PlanFlash(content.chunks);
    // The order matters: a refused plan ends the test, so ProgramFlash never runs and the device
    // stays untouched.
    if (!plan.error.empty() || ProgramFlash(p.target, plan) != DeviceError::kNone) {
      result = kProgramFailed;
    }
  }
  Log(p, "JLINK_DownloadFile(\"%s\") returns %d", sFileName ? sFileName : "", result);
  return result;
}
PELMO_ALIAS(int, DownloadFile, (const char* sFileName, U32 Addr));

// Nothing to prepare, because each write goes to the device file at once.
PELMO_API void JLINK_BeginDownload(U32 Flags) { static_cast<void>(Flags); }
PELMO_ALIAS(void, BeginDownload, (U32 Flags));

// No data is held back between the two calls, so there is nothing left to write and nothing that
// can fail.
PELMO_API int JLINK_EndDownload(void) { return 0; }
PELMO_ALIAS(int, EndDownload, (void));

#ifndef PELMO_SIM_WITHOUT_SELECT
// Returns the probe's position in the USB list, or -1; the third probe gives 2. It only notes the
// choice for the next JLINK_Open and leaves a probe that is already open alone.
PELMO_API int JLINK_EMU_SelectByUSBSN(U32 SerialNo) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  const ProbeList list = ProbesOnUsb();
  const auto found = std::ranges::find(list.probes, SerialNo, &SimProbe::serial);
  int index = -1;
  // A faulty probe list is reported first, since a search in it would only give a misleading "no
  // such probe".
  if (!list.error.empty()) {
    p.selectionError = "No probe connected (" + list.error + ")";
  } else if (found == list.probes.end()) {
    p.selectionError = "No probe connected (no probe with serial number " + std::to_string(SerialNo) + " on USB)";
  } else {
    p.selectionError.clear();
    index = static_cast<int>(found - list.probes.begin());
  }
  // Stored even when the search failed; selectionError then keeps JLINK_Open from using it.
  p.selected = SerialNo;
  Log(p, "JLINK_EMU_SelectByUSBSN(%u) returns %d%s%s", SerialNo, index,
      index < 0 ? ": " : "", p.selectionError.c_str());
  return index;
}
PELMO_ALIAS(int, EMU_SelectByUSBSN, (U32 SerialNo));

// Returns how many probes there are, not how many entries were filled. With 5 probes and MaxInfos
// 2 it fills 2 entries and returns 5, so a caller can ask with a null array first and then provide
// enough room.
PELMO_API int JLINK_EMU_GetList(int HostIFs, JLINKARM_EMU_CONNECT_INFO* paConnectInfo, int MaxInfos) {
  using namespace pelmo::sim;
  auto& p = TheProbe();
  const Lock lock(p.mutex);
  if ((HostIFs & kHostUsb) == 0) return 0;  // the simulated probes are all on USB
  const ProbeList list = ProbesOnUsb();
  if (!list.error.empty()) Log(p, "JLINK_EMU_GetList(): %s", list.error.c_str());
  const int count = static_cast<int>(list.probes.size());
  // A null array or a MaxInfos of 0 or less fills nothing.
  for (int i = 0; paConnectInfo && i < std::min(count, MaxInfos); ++i) {
    const SimProbe& probe = list.probes[static_cast<std::size_t>(i)];
    // Built in a zeroed local and copied whole, so the caller never finds old data in the fields
    // left unset.
    JLINKARM_EMU_CONNECT_INFO info{};
    info.SerialNumber = probe.serial;
    info.Connection = kHostUsb;
    info.USBAddr = static_cast<U32>(i);
    info.HWVersion = static_cast<U32>(kHardwareVersion);
    CopyOut(info.acProduct, sizeof info.acProduct, "J-Link simulated");
    CopyOut(info.acNickName, sizeof info.acNickName, "lane probe " + std::to_string(probe.serial));
    CopyOut(info.acFWString, sizeof info.acFWString, kFirmware);
    paConnectInfo[i] = info;
  }
  return count;
}
PELMO_ALIAS(int, EMU_GetList, (int HostIFs, JLINKARM_EMU_CONNECT_INFO* paConnectInfo, int MaxInfos));
#endif
