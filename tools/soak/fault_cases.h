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
  /// Another program holds the record's write lock from the encoded-ID request to the verdict:
  /// the burn goes on into the journal, says so in a box, and the next press sends it.
  bool lockRecord = false;
};

/// Every fault case the soak draws from.
[[nodiscard]] std::span<const FaultCase> FaultCases();

/// Whether the outcome leaves the serial where it was (the unit may be pressed again).
[[nodiscard]] bool KeepsSerial(station::BurnOutcome outcome);

}  // namespace pelmo::soak
