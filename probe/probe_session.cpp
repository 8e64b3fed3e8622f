#include "probe/probe_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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
// or ignored, the IsOpen gate that follows decides. Gives what JLINK_Open said when it failed.
std::string OpenAndHalt(const JlinkDriver& jlink) {
  const char* openError = jlink.Open();
  std::string said = openError ? openError : "";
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
  return said;
}

// The driver holds one connection for the whole process: one session at a time.
std::mutex& DriverTurn() {
  static std::mutex turn;
  return turn;
}

// Selects the request's probe for the following JLINK_Open; the reason when it cannot be.
std::string SelectProbe(const JlinkDriver& jlink, std::uint32_t serial) {
  if (!jlink.EMU_SelectByUSBSN) return "the probe driver cannot select a probe by serial number (no JLINK_EMU_SelectByUSBSN)";
  const int index = jlink.EMU_SelectByUSBSN(serial);
  platform::Trace(platform::TraceFormat("Select probe %u: %d\n", static_cast<unsigned>(serial), index));
  if (index < 0) return "no probe with serial number " + std::to_string(serial) + " is attached";
  return {};
}

std::string FixedText(const std::vector<unsigned char>& record, std::size_t offset) {
  std::string text;
  for (std::size_t i = offset; i < offset + kConnectInfoTextSize && record[i] != 0; ++i) text += static_cast<char>(record[i]);
  return text;
}

}  // namespace

ProbeSession RunProbeSequence(const std::string& driver, const SessionRequest& request,
                              const platform::SizeRotation& driverLog) {
  ProbeSession result;
  // Callers index the buffers whatever happened, so they are there and zero even without a driver.
  for (const MemoryRead& read : request.reads) {
    result.buffers.emplace_back(read.bufferSize < read.length ? read.length : read.bufferSize, 0);
  }

  const std::lock_guard<std::mutex> turn(DriverTurn());

  std::string why;
  const std::optional<JlinkDriver> jlink = BindJlinkDriver(driver, &why);
  if (!jlink) {
    result.driverError = why;
    return result;
  }

  if (request.driverLog) {
    // Under the driver's turn: no lane's session writes to the log while it moves on.
    const platform::RotationResult rotated = platform::RotateBySize(kDriverLogName, driverLog);
    if (!rotated.ok()) platform::Trace("driver log: " + rotated.error + "\n");
    jlink->SetLogFile(kDriverLogName);
  }
  // A lane's probe is chosen before the driver opens one; without a serial nothing is selected,
  // as a station with one probe always did.
  if (request.probeSerial) {
    if (std::string notSelected = SelectProbe(*jlink, *request.probeSerial); !notSelected.empty()) {
      platform::Trace(notSelected + "\n");
      result.status = ProbeStatus::NotSelected;
      result.driverError = std::move(notSelected);
      return result;
    }
  }
  std::string openError = OpenAndHalt(*jlink);

  if (jlink->IsOpen() == 0) {
    result.status = ProbeStatus::NotOpen;
    result.driverError = std::move(openError);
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
  return {{{kChipIdentityAddress, kChipIdentityLength, kChipIdentitySize}}, false, std::nullopt, {}};
}

SessionRequest IdAreaRequest() { return {{{kIdAreaAddress, kIdAreaLength, kIdAreaLength}}, true, std::nullopt, {}}; }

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
    case ProbeStatus::NotSelected: return "probe-not-selected";
  }
  return "unknown";
}

ProbeListing ListProbes(const std::string& driver) {
  ProbeListing listing;
  const std::lock_guard<std::mutex> turn(DriverTurn());
  const std::optional<JlinkDriver> jlink = BindJlinkDriver(driver, &listing.error);
  if (!jlink) return listing;
  listing.bound = true;
  if (!jlink->EMU_GetList) {
    listing.error = "the probe driver cannot list probes (no JLINK_EMU_GetList)";
    return listing;
  }
  listing.listable = true;
  // The count may exceed what fits: ask again with room for all of them.
  int room = 16;
  std::vector<unsigned char> records;
  int found = 0;
  for (int round = 0; round < 3; ++round) {
    records.assign(static_cast<std::size_t>(room) * kConnectInfoSize, 0);
    found = jlink->EMU_GetList(kHostIfUsb, records.data(), room);
    if (found <= room) break;
    room = found;
  }
  for (int i = 0; i < std::min(found, room); ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kConnectInfoSize;
    AttachedProbe probe;
    std::memcpy(&probe.serial, &records[at], sizeof probe.serial);
    probe.product = FixedText(records, at + kConnectInfoProductOffset);
    probe.nickname = FixedText(records, at + kConnectInfoNickNameOffset);
    listing.probes.push_back(std::move(probe));
  }
  return listing;
}

}  // namespace pelmo::probe
