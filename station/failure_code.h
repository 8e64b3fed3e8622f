#pragma once

#include "loader/loader_run.h"
#include "net/http_client.h"
#include "probe/probe_session.h"

namespace pelmo::station {

/// Every way a burn can fail, one value each. The record, the CLI's JSON and the soak keep the
/// fixed word of `FailureCodeWord`; the operator's reason is derived from the value alone.
enum class FailureCode {
  // choosing what to burn
  NoSelection,
  NoSuchLane,
  LaneBusy,
  // the serial
  SerialOutOfRange,
  SerialsUsedUp,
  SerialBound,
  KeepsSerial,
  // the production record
  RecordUnavailable,
  // the images
  DownloadFailed,
  LinkInDataFolder,
  NoParameterImage,
  InvalidImage,
  // the probe (chip identity or read-back)
  DriverNotLoadable,
  ProbeNotOpen,
  ProbeReadFailed,
  ProbeNotSelected,
  InvalidIdentity,
  ChipBusy,
  // the encoded ID and its image
  ServerHttpStatus,
  ServerRefused,
  EncodedIdDiffers,
  ServerTimedOut,
  ServerFailed,
  TemplateUnreadable,
  TemplateWithoutMarker,
  IdImageNotWritten,
  // the loader
  LoaderNotStarted,
  LoaderTimedOut,
  Interrupted,
  LoaderExitStatus,
  LoaderLeftRunning,
  LoaderLogMissing,
  LoaderLogEmpty,
  LoaderLogError,
  LoaderLogInvalid,
  // the read-back
  IdMismatch,
  ChipChanged,
  ImageMismatch,
};

/// The fixed word stored in the record's `failure_code` ("not-open", "timed-out", ...). The
/// words are what records already hold, so they never change.
[[nodiscard]] const char* FailureCodeWord(FailureCode code);

/// The failure a subsystem's own result stands for.
[[nodiscard]] FailureCode FailureOf(probe::ProbeStatus status);
[[nodiscard]] FailureCode FailureOf(net::HttpResult result);
[[nodiscard]] FailureCode FailureOf(loader::AttemptResult result);

}  // namespace pelmo::station
