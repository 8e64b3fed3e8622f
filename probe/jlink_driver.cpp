#include "probe/jlink_driver.h"

#include <dlfcn.h>

#include <type_traits>

#include "platform/trace.h"

namespace pelmo::probe {
namespace {

using Keeper = void (*)(JlinkDriver&, void*);

template <auto Member>
void KeepAs(JlinkDriver& driver, void* symbol) {
  using Pointer = std::remove_reference_t<decltype(driver.*Member)>;
  driver.*Member = reinterpret_cast<Pointer>(symbol);
}

struct Export {
  const char* name;
  Keeper keep;  // null: looked up but never called
};

// Every export of the binding, in the order the station has always looked them up
// (JLINK_GetSN is looked up twice).
constexpr Export kExports[] = {
    {"JLINK_SetLogFile", &KeepAs<&JlinkDriver::SetLogFile>},
    {"JLINK_GetDLLVersion", &KeepAs<&JlinkDriver::GetDLLVersion>},
    {"JLINK_GetHardwareVersion", &KeepAs<&JlinkDriver::GetHardwareVersion>},
    {"JLINK_GetFirmwareString", nullptr},
    {"JLINK_GetId", &KeepAs<&JlinkDriver::GetId>},
    {"JLINK_GetSN", &KeepAs<&JlinkDriver::GetSN>},
    {"JLINK_ExecCommand", &KeepAs<&JlinkDriver::ExecCommand>},
    {"JLINK_TIF_Select", &KeepAs<&JlinkDriver::TIF_Select>},
    {"JLINK_SetSpeed", &KeepAs<&JlinkDriver::SetSpeed>},
    {"JLINK_GetSpeed", nullptr},
    {"JLINK_GetSN", &KeepAs<&JlinkDriver::GetSN>},
    {"JLINK_GetDeviceFamily", nullptr},
    {"JLINK_Open", &KeepAs<&JlinkDriver::Open>},
    {"JLINK_Close", &KeepAs<&JlinkDriver::Close>},
    {"JLINK_IsOpen", &KeepAs<&JlinkDriver::IsOpen>},
    {"JLINK_Connect", &KeepAs<&JlinkDriver::Connect>},
    {"JLINK_IsConnected", nullptr},
    {"JLINK_Halt", &KeepAs<&JlinkDriver::Halt>},
    {"JLINK_IsHalted", nullptr},
    {"JLINK_SetResetType", nullptr},
    {"JLINK_Reset", nullptr},
    {"JLINK_Go", nullptr},
    {"JLINK_GoIntDis", nullptr},
    {"JLINK_ReadReg", nullptr},
    {"JLINK_WriteReg", nullptr},
    {"JLINK_ReadMem", &KeepAs<&JlinkDriver::ReadMem>},
    {"JLINK_WriteMem", nullptr},
    {"JLINK_WriteU8", nullptr},
    {"JLINK_WriteU16", nullptr},
    {"JLINK_WriteU32", nullptr},
    {"JLINK_EraseChip", nullptr},
    {"JLINK_DownloadFile", nullptr},
    {"JLINK_BeginDownload", nullptr},
    {"JLINK_EndDownload", nullptr},
};

}  // namespace

std::optional<JlinkDriver> BindJlinkDriver(const std::string& driver, std::string* why) {
  const auto fail = [why](const std::string& reason) {
    platform::Trace("Load driver failed: " + reason + "\n");
    if (why) *why = reason;
    return std::nullopt;
  };
  // dlopen("") would hand back the program itself rather than fail.
  if (driver.empty()) return fail("no driver library set");
  // Never closed: the driver keeps threads and state that outlive any one operation.
  void* library = dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    return fail(error ? error : driver);
  }

  JlinkDriver bound;
  std::string missing;
  for (const Export& e : kExports) {
    void* symbol = dlsym(library, e.name);
    if (symbol == nullptr) {
      const std::string reason = driver + " lacks " + e.name;
      platform::Trace("Load driver failed: " + reason + "\n");
      if (missing.empty()) missing = reason;
      continue;
    }
    if (e.keep) e.keep(bound, symbol);
  }
  if (!missing.empty()) {
    if (why) *why = missing;
    return std::nullopt;
  }
  // Probe selection came later to the driver: first the JLINK_ name, then the JLINKARM_ one,
  // and a driver without either still serves a station with one probe.
  const auto optional = [library](const char* name, const char* older) {
    void* symbol = dlsym(library, name);
    return symbol ? symbol : dlsym(library, older);
  };
  KeepAs<&JlinkDriver::EMU_SelectByUSBSN>(bound, optional("JLINK_EMU_SelectByUSBSN", "JLINKARM_EMU_SelectByUSBSN"));
  KeepAs<&JlinkDriver::EMU_GetList>(bound, optional("JLINK_EMU_GetList", "JLINKARM_EMU_GetList"));
  return bound;
}

}  // namespace pelmo::probe
