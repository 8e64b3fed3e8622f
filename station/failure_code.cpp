/*
 * Turns the results of the probe, the server and the loader into one FailureCode, and that code
 * into a fixed word. A failing step gets the right FailureOf by the type of the result it holds,
 * and the code it receives can later go through FailureCodeWord. Nothing here keeps state, so the
 * functions can be called in any order. The switches have no default, so a compiler that checks
 * enum switches can point out a new value without a case.
 */
#include "station/failure_code.h"

namespace pelmo::station {

// The words are spelled out instead of being built from the enumerator names, so renaming an
// enumerator does not alter what is stored. The result points to a string literal, which the
// caller may keep and must not free.
const char* FailureCodeWord(FailureCode code) {
  using C = FailureCode;
  switch (code) {
    case C::NoSelection: return "no-selection";
    case C::NoSuchLane: return "no-such-lane";
    case C::LaneBusy: return "lane-busy";
    case C::SerialOutOfRange: return "out-of-range";
    case C::SerialsUsedUp: return "serials-used-up";
    case C::SerialBound: return "serial-bound";
    case C::KeepsSerial: return "serial-kept";
    case C::RecordUnavailable: return "record-unavailable";
    case C::DownloadFailed: return "download-failed";
    case C::LinkInDataFolder: return "link-in-data-folder";
    case C::NoParameterImage: return "no-parameter-image";
    case C::InvalidImage: return "invalid-image";
    case C::DriverNotLoadable: return "driver-not-loadable";
    case C::ProbeNotOpen: return "not-open";
    case C::ProbeReadFailed: return "read-failed";
    case C::ProbeNotSelected: return "probe-not-selected";
    case C::InvalidIdentity: return "invalid-identity";
    case C::ChipBusy: return "chip-busy";
    case C::ServerHttpStatus: return "http-status";
    case C::ServerRefused: return "refused";
    case C::EncodedIdDiffers: return "encoded-id-differs";
    // Shares its word with LoaderTimedOut, so "timed-out" alone does not lead back to a single
    // code.
    case C::ServerTimedOut: return "timed-out";
    case C::ServerFailed: return "failed";
    case C::TemplateUnreadable: return "template-unreadable";
    case C::TemplateWithoutMarker: return "template-without-marker";
    case C::IdImageNotWritten: return "image-not-written";
    case C::LoaderNotStarted: return "not-started";
    case C::LoaderTimedOut: return "timed-out";
    case C::Interrupted: return "interrupted";
    case C::LoaderExitStatus: return "exit-status";
    case C::LoaderLeftRunning: return "left-running";
    case C::LoaderLogMissing: return "log-missing";
    case C::LoaderLogEmpty: return "log-empty";
    case C::LoaderLogError: return "log-error";
    case C::LoaderLogInvalid: return "log-invalid";
    case C::IdMismatch: return "id-mismatch";
    case C::ChipChanged: return "chip-changed";
    case C::ImageMismatch: return "image-mismatch";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "unknown";
}

// ChipIdentityRead calls this for the statuses that failed; a chip that was read but gave an
// unusable identity is reported there as InvalidIdentity.
FailureCode FailureOf(probe::ProbeStatus status) {
  switch (status) {
    case probe::ProbeStatus::DriverNotLoadable: return FailureCode::DriverNotLoadable;
    case probe::ProbeStatus::NotOpen: return FailureCode::ProbeNotOpen;
    case probe::ProbeStatus::NotSelected: return FailureCode::ProbeNotSelected;
    case probe::ProbeStatus::Read:  // a read that still failed the check
    case probe::ProbeStatus::ReadFailed: return FailureCode::ProbeReadFailed;
  }
  return FailureCode::ProbeReadFailed;
}

// Judges the transfer alone. PrepareIdImage reports a bad HTTP status itself as ServerHttpStatus,
// and gives an answer without an ID ServerRefused, the same code a refused transfer gets here.
FailureCode FailureOf(net::HttpResult result) {
  switch (result) {
    case net::HttpResult::Refused: return FailureCode::ServerRefused;
    case net::HttpResult::TimedOut: return FailureCode::ServerTimedOut;
    case net::HttpResult::Ok:  // a transfer that worked but brought no ID
    case net::HttpResult::Failed: return FailureCode::ServerFailed;
  }
  return FailureCode::ServerFailed;
}

// The caller must rule out Passed first, because it comes back as LoaderNotStarted, just like an
// attempt that never began.
FailureCode FailureOf(loader::AttemptResult result) {
  using R = loader::AttemptResult;
  switch (result) {
    case R::TimedOut: return FailureCode::LoaderTimedOut;
    case R::Interrupted: return FailureCode::Interrupted;
    case R::ExitStatus: return FailureCode::LoaderExitStatus;
    case R::LeftRunning: return FailureCode::LoaderLeftRunning;
    case R::LogMissing: return FailureCode::LoaderLogMissing;
    case R::LogEmpty: return FailureCode::LoaderLogEmpty;
    case R::LogError: return FailureCode::LoaderLogError;
    case R::LogInvalid: return FailureCode::LoaderLogInvalid;
    case R::Passed:  // a passed attempt is no failure; kept total for the switch
    case R::NotStarted: return FailureCode::LoaderNotStarted;
  }
  return FailureCode::LoaderNotStarted;
}

}  // namespace pelmo::station
