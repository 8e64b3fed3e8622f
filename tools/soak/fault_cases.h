#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/fault_counter.h"
#include "station/reports.h"
#include "tools/soak/hostile_proxy.h"

namespace pelmo::soak {

/// When a device fault counter is set.
enum class Arming {
  BeforeBurn,   ///< before the press: the chip read comes first
  AtIdRequest,  ///< when the encoded-ID request arrives: the chip has been read, nothing flashed
};

/// What befalls the station itself, beside its device and its server.
enum class Around {
  None,
  /// Another program holds the record's write lock from the encoded-ID request to the verdict:
  /// the burn goes on into the journal, says so in a box, and the next press sends it.
  RecordLocked,
  /// As RecordLocked; then the journal is deleted before the next press.
  JournalDeleted,
  /// As RecordLocked; then the journal is cut to 0 bytes, as a full disk leaves it.
  JournalEmptied,
  /// The station is killed (SIGKILL) once the server has issued the encoded ID and before the
  /// answer reaches it, and started again.
  Killed,
  /// The station folder's disk is full from the encoded-ID request to the verdict.
  DiskFull,
};

/// True for the faults that lose the journal after the record was locked.
[[nodiscard]] constexpr bool LosesJournal(Around around) {
  return around == Around::JournalDeleted || around == Around::JournalEmptied;
}
/// True for the faults that lock the record from the encoded-ID request to the verdict.
[[nodiscard]] constexpr bool LocksRecord(Around around) { return around == Around::RecordLocked || LosesJournal(around); }

/// One fault a unit can get, and the verdict the station owes it.
struct FaultCase {
  std::string_view name;                ///< for the summary, e.g. "fail 2"
  std::optional<sim::Fault> device;     ///< a fault counter of the device, if any
  unsigned times = 0;                   ///< its count
  Arming arming = Arming::BeforeBurn;
  ServerFault server = ServerFault::None;

  station::BurnOutcome outcome = station::BurnOutcome::Verified;
  /// Loader runs of the firmware image (the first image) the station must have made; 0 when
  /// it never got there.
  int firmwareAttempts = 1;
  station::FailureStep step = station::FailureStep::Select;  ///< when not verified
  station::FailureCode code = station::FailureCode::NoSelection;  ///< the failure, when not verified
  std::string_view errorLine;           ///< text the failing attempt's loader log must hold, if any
  /// The operator puts the failed unit aside instead of pressing again: its serial stays bound
  /// to its chip, and the next unit must take the next free serial.
  bool putAside = false;
  Around around = Around::None;
};

/// Every fault case the soak draws from.
[[nodiscard]] std::span<const FaultCase> FaultCases();

/// Whether the outcome leaves the serial where it was (the unit may be pressed again).
[[nodiscard]] bool KeepsSerial(station::BurnOutcome outcome);

}  // namespace pelmo::soak
