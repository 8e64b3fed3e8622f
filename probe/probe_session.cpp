#include "probe/probe_session.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/trace.h"
#include "probe/jlink_driver.h"
#include "text/hex_text.h"

namespace pelmo::probe {
namespace {

constexpr const char* kDashes = "-----------------------------\n";
constexpr int kInterfaceSwd = 1;
constexpr std::uint32_t kSpeedKhz = 10000;

// Open the probe and bring the target to a halt; the results of these calls are only traced
// or ignored, the IsOpen gate that follows decides.
void OpenAndHalt(const JlinkDriver& jlink) {
  jlink.Open();
  platform::Trace("Load driver OK.\n");
  platform::Trace(kDashes);
  platform::Trace(platform::TraceFormat("DLL Version:  %u\n", jlink.GetDLLVersion()));
  platform::Trace(platform::TraceFormat("HW Version:   %u\n", static_cast<unsigned>(jlink.GetHardwareVersion())));
  platform::Trace(platform::TraceFormat("SerialNumber: %u\n", static_cast<unsigned>(jlink.GetSN())));
  platform::Trace(kDashes);
  jlink.ExecCommand("device = RSL10", nullptr, 0);
  jlink.TIF_Select(kInterfaceSwd);
  jlink.SetSpeed(kSpeedKhz);
  platform::Trace(platform::TraceFormat("CPU ID:       0x%08X\n", jlink.GetId()));
  jlink.Connect();
  jlink.Halt();
}

}  // namespace

ProbeSession RunProbeSequence(const std::string& driver, const SessionRequest& request) {
  ProbeSession result;
  // Callers index the buffers whatever happened, so they are there and zero even without a driver.
  for (const MemoryRead& read : request.reads) {
    result.buffers.emplace_back(read.bufferSize < read.length ? read.length : read.bufferSize, 0);
  }

  // The driver holds one connection for the whole process: one session at a time.
  static std::mutex driverState;
  const std::lock_guard<std::mutex> turn(driverState);

  std::string why;
  const std::optional<JlinkDriver> jlink = BindJlinkDriver(driver, &why);
  if (!jlink) {
    result.driverError = why;
    return result;
  }

  if (request.driverLog) jlink->SetLogFile("jlink.log");
  OpenAndHalt(*jlink);

  if (jlink->IsOpen() == 0) {
    result.status = ProbeStatus::NotOpen;
  } else {
    result.status = ProbeStatus::Read;
    for (std::size_t i = 0; i < request.reads.size(); ++i) {
      const MemoryRead& read = request.reads[i];
      const int rc = jlink->ReadMem(read.address, read.length, result.buffers[i].data());
      if (rc != 0) {
        result.status = ProbeStatus::ReadFailed;
        result.readResult = rc;
        break;
      }
    }
  }
  jlink->Close();
  return result;
}

SessionRequest ChipIdentityRequest() {
  return {{{kChipIdentityAddress, kChipIdentityLength, kChipIdentitySize}}, false};
}

SessionRequest IdAreaRequest() { return {{{kIdAreaAddress, kIdAreaLength, kIdAreaLength}}, true}; }

std::string ChipIdText(const ProbeSession& session) {
  if (!session.open() || session.buffers.empty()) return {};
  return text::HexText(session.buffers.front());
}

const char* ProbeStatusCode(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::Read: return "read";
    case ProbeStatus::DriverNotLoadable: return "driver-not-loadable";
    case ProbeStatus::NotOpen: return "not-open";
    case ProbeStatus::ReadFailed: return "read-failed";
  }
  return "unknown";
}

}  // namespace pelmo::probe
