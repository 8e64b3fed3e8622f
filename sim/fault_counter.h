#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmo::sim {

/// A fault the simulated line acts out on one device, counted down in a file beside it.
enum class Fault {
  kFail,         ///< loader: fails with an "Error" line, device untouched
  kDieHalfway,   ///< loader: programs about half the pages, then SIGKILL
  kExitNonzero,  ///< loader: a good-looking report, nothing programmed, exit status 1
  kLeaveChild,   ///< loader: programs, exits 0, leaves a sleeping child in its process group
  kBackground,   ///< loader: exits 0 at once; a child programs the device a little later
  kHang,         ///< loader: writes its first lines and sleeps
  kCrash,        ///< loader: SIGKILL before any log
  kEmptyLog,     ///< loader: zero-byte log, nothing programmed, exit 0
  kReadMemFail,  ///< driver: JLINK_ReadMem returns -1
  kProbeAbsent,  ///< driver and loader: no probe
};

/// Every fault, in the order pelmo-sim lists them.
[[nodiscard]] std::span<const Fault> AllFaults();

/// The fault's name on pelmo-sim's command line, e.g. "die-halfway".
[[nodiscard]] std::string_view FaultName(Fault fault);

/// The fault of a command-line name; nullopt for an unknown name.
[[nodiscard]] std::optional<Fault> FaultByName(std::string_view name);

/// The counter file beside the device: TARGET.fault-KIND, and TARGET.fail-next for kFail.
[[nodiscard]] std::string FaultCounterPath(const std::string& target, Fault fault);

/// Sets how many times the fault shall act on `target`; false when it cannot be written.
[[nodiscard]] bool SetFaultCounter(const std::string& target, Fault fault, unsigned times);

/// Removes every counter of `target`; false only when one exists and cannot be removed.
[[nodiscard]] bool ClearFaultCounters(const std::string& target);

/// The times still to act (0 without a counter file); nullopt when the file is unreadable.
[[nodiscard]] std::optional<unsigned> ReadFaultCounter(const std::string& target, Fault fault);

/// One use of the device: true when the counter was above 0, which it then lowers by one.
/// The driver and the loader may both take at once; an exclusive flock makes each take whole.
[[nodiscard]] bool TakeFault(const std::string& target, Fault fault);

}  // namespace pelmo::sim
