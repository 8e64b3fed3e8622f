#include "tools/soak/fault_cases.h"

#include <array>

namespace pelmo::soak {
namespace {

using station::BurnOutcome;
using station::FailureStep;
using sim::Fault;
using C = station::FailureCode;

// Three loader runs per image: a fault that acts once or twice is mended by the retries, one
// that acts three times fails the image. The loader's own exit status 1 comes before its log.
constexpr FaultCase Mended(std::string_view name, Fault fault, unsigned times) {
  return {name, fault, times, Arming::BeforeBurn, ServerFault::None, BurnOutcome::Verified,
          static_cast<int>(times) + 1, FailureStep::Select, C::NoSelection, ""};
}
constexpr FaultCase Unmended(std::string_view name, Fault fault, C code, std::string_view errorLine = "") {
  return {name, fault, 3, Arming::BeforeBurn, ServerFault::None, BurnOutcome::FlashFailed, 3, FailureStep::Flash,
          code, errorLine};
}
constexpr FaultCase Server(std::string_view name, ServerFault fault, C code) {
  return {name, std::nullopt, 0, Arming::BeforeBurn, fault, BurnOutcome::IdFailed, 0, FailureStep::Id, code, ""};
}

constexpr FaultCase Beside(std::string_view name, Around around) {
  return {name, std::nullopt, 0, Arming::AtIdRequest, ServerFault::None, BurnOutcome::Verified, 1,
          FailureStep::Select, C::NoSelection, "", false, around};
}

constexpr std::array kCases = {
    Mended("fail 1", Fault::kFail, 1),
    Mended("fail 2", Fault::kFail, 2),
    Unmended("fail 3", Fault::kFail, C::LoaderExitStatus, "simulated fault, fail-next"),
    Mended("hang 1", Fault::kHang, 1),
    Unmended("hang 3", Fault::kHang, C::LoaderTimedOut),
    Mended("crash 1", Fault::kCrash, 1),
    Mended("crash 2", Fault::kCrash, 2),
    Unmended("crash 3", Fault::kCrash, C::LoaderExitStatus),
    Mended("empty-log 1", Fault::kEmptyLog, 1),
    Unmended("empty-log 3", Fault::kEmptyLog, C::LoaderLogEmpty),
    Mended("exit-nonzero 1", Fault::kExitNonzero, 1),
    Unmended("exit-nonzero 3", Fault::kExitNonzero, C::LoaderExitStatus),
    Mended("die-halfway 1", Fault::kDieHalfway, 1),
    Unmended("die-halfway 3", Fault::kDieHalfway, C::LoaderExitStatus),
    Mended("leave-child 1", Fault::kLeaveChild, 1),
    Unmended("leave-child 3", Fault::kLeaveChild, C::LoaderLeftRunning),
    Mended("background 1", Fault::kBackground, 1),
    Unmended("background 3", Fault::kBackground, C::LoaderLeftRunning),
    // The chip read is the first use of the driver: nothing reaches the server or the loader.
    FaultCase{"probe-absent 1 at chip read", Fault::kProbeAbsent, 1, Arming::BeforeBurn, ServerFault::None,
              BurnOutcome::IdFailed, 0, FailureStep::Chip, C::ProbeNotOpen, ""},
    FaultCase{"readmem-fail 1 at chip read", Fault::kReadMemFail, 1, Arming::BeforeBurn, ServerFault::None,
              BurnOutcome::IdFailed, 0, FailureStep::Chip, C::ProbeReadFailed, ""},
    // Set after the chip read: the reads of the chip between the images pass over it (the soak
    // counts them in), the verification's fails after every image is on the device, so the serial
    // advances on a unit that is not verified.
    FaultCase{"readmem-fail 1 at verify", Fault::kReadMemFail, 1, Arming::AtIdRequest, ServerFault::None,
              BurnOutcome::NotVerified, 1, FailureStep::Verify, C::ProbeReadFailed, ""},
    // Set after the chip read: the loader finds no probe.
    FaultCase{"probe-absent 1 at loader", Fault::kProbeAbsent, 1, Arming::AtIdRequest, ServerFault::None,
              BurnOutcome::Verified, 2, FailureStep::Select, C::NoSelection, ""},
    FaultCase{"probe-absent 3 at loader", Fault::kProbeAbsent, 3, Arming::AtIdRequest, ServerFault::None,
              BurnOutcome::FlashFailed, 3, FailureStep::Flash, C::LoaderExitStatus, "no probe connected"},
    // Issued an encoded ID, then failed: the next, different unit must not get the same serial.
    FaultCase{"fail 3, unit put aside", Fault::kFail, 3, Arming::BeforeBurn, ServerFault::None,
              BurnOutcome::FlashFailed, 3, FailureStep::Flash, C::LoaderExitStatus, "", true},
    Beside("record locked at ID request", Around::RecordLocked),
    // The burn is kept in the journal, which is lost before the next press: that press and every
    // one after it is refused naming the unit, until an engineer accepts the loss.
    Beside("journal deleted", Around::JournalDeleted),
    Beside("journal emptied", Around::JournalEmptied),
    // Nothing is flashed; the serial the server issued stays with the chip after the new start.
    FaultCase{"killed waiting for the encoded ID", std::nullopt, 0, Arming::AtIdRequest, ServerFault::AnswerLost,
              BurnOutcome::Interrupted, 0, FailureStep::Id, C::NoSelection, "", false, Around::Killed},
    // Neither the binding nor the ID image finds room: nothing is flashed, the serial stays with
    // the chip (its facts in the record, else kept by the station and named in a box). The
    // binding's write may still find room in the record's write-ahead log; then the ID image's
    // does not (IdImageNotWritten, taken as the same verdict).
    FaultCase{"disk full at the binding", std::nullopt, 0, Arming::AtIdRequest, ServerFault::None,
              BurnOutcome::IdFailed, 0, FailureStep::Record, C::RecordUnavailable, "", false, Around::DiskFull},
    Server("server silence", ServerFault::Silence, C::ServerTimedOut),
    Server("server garbage", ServerFault::Garbage, C::ServerRefused),
    Server("server error page", ServerFault::ErrorPage, C::ServerRefused),
    // An encoded-ID reply whose status is not a success is no ID, whatever its body holds.
    Server("server status 500", ServerFault::Status500, C::ServerHttpStatus),
    Server("server refusal E13", ServerFault::Refusal, C::ServerRefused),
    Server("server hangup", ServerFault::Hangup, C::ServerFailed),
    FaultCase{"server slow", std::nullopt, 0, Arming::BeforeBurn, ServerFault::Slow, BurnOutcome::Verified, 1,
              FailureStep::Select, C::NoSelection, ""},
};

}  // namespace

std::span<const FaultCase> FaultCases() { return kCases; }

bool KeepsSerial(station::BurnOutcome outcome) {
  return outcome != station::BurnOutcome::Verified && outcome != station::BurnOutcome::NotVerified;
}

}  // namespace pelmo::soak
