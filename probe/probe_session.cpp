#include "probe/probe_session.h"

#include <cstdio>
#include <optional>

#include "platform/trace.h"
#include "probe/jlink_driver.h"
#include "text/hex_text.h"

namespace pelmo::probe {
namespace {

constexpr const char* kDashes = "-----------------------------\n";
constexpr int kInterfaceSwd = 1;
constexpr std::uint32_t kSpeedKhz = 10000;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char line[64];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// Open the probe and bring the target to a halt; the results of these calls are only traced
// or ignored, the IsOpen gate that follows decides.
void OpenAndHalt(const JlinkDriver& jlink) {
  jlink.Open();
  platform::Trace("Load driver OK.\n");
  platform::Trace(kDashes);
  platform::Trace(Format("DLL Version:  %u\n", jlink.GetDLLVersion()));
  platform::Trace(Format("HW Version:   %u\n", static_cast<unsigned>(jlink.GetHardwareVersion())));
  platform::Trace(Format("SerialNumber: %u\n", static_cast<unsigned>(jlink.GetSN())));
  platform::Trace(kDashes);
  jlink.ExecCommand("device = RSL10", nullptr, 0);
  jlink.TIF_Select(kInterfaceSwd);
  jlink.SetSpeed(kSpeedKhz);
  platform::Trace(Format("CPU ID:       0x%08X\n", jlink.GetId()));
  jlink.Connect();
  jlink.Halt();
}

}  // namespace

ProbeRead RunProbeSequence(const std::string& driver, const MemoryRead& read) {
  ProbeRead result;
  // Callers index the buffer whatever happened, so it is there and zero even without a driver.
  result.buffer.assign(read.bufferSize < read.length ? read.length : read.bufferSize, 0);
  const std::optional<JlinkDriver> jlink = BindJlinkDriver(driver);
  if (!jlink) return result;
  result.bound = true;

  if (read.driverLog) jlink->SetLogFile("jlink.log");
  OpenAndHalt(*jlink);

  if (jlink->IsOpen() != 0) {
    result.open = true;
    result.readResult = jlink->ReadMem(read.address, read.length, result.buffer.data());
  }
  jlink->Close();
  return result;
}

ProbeRead ReadChipIdentity(const std::string& driver) {
  return RunProbeSequence(driver, {kChipIdentityAddress, kChipIdentityLength, kChipIdentitySize, false});
}

ProbeRead ReadIdArea(const std::string& driver) {
  return RunProbeSequence(driver, {kIdAreaAddress, kIdAreaLength, kIdAreaLength, true});
}

std::string ChipIdText(const ProbeRead& read) {
  if (!read.open) return {};
  return text::HexText(read.buffer);
}

}  // namespace pelmo::probe
