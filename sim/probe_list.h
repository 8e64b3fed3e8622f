#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::sim {

/// The serial number of the default probe, the one attached to PELMO_SIM_TARGET.
inline constexpr std::uint32_t kDefaultProbeSerial = 58000001;

/// One probe on the simulated USB and the device file it is attached to.
struct SimProbe {
  std::uint32_t serial = 0;  ///< USB serial number.
  std::string target;        ///< Device file.
};

/// The probes on the simulated USB, or why the settings describe none.
struct ProbeList {
  std::vector<SimProbe> probes;  ///< The default probe first (when set), then the listed ones.
  std::string error;             ///< Why the settings are malformed; empty when they are good.
};

/// The default probe (when `defaultTarget` is not empty) followed by the entries of
/// "SN=DEVICEFILE,SN=DEVICEFILE,..." (empty entries skipped). An entry without '=', a serial
/// that is not a decimal 32-bit number, an empty device path or a serial given twice (the
/// default's included) makes the whole list malformed.
[[nodiscard]] ProbeList ParseProbeList(std::string_view defaultTarget, std::string_view listed);

/// ParseProbeList over PELMO_SIM_TARGET and PELMO_SIM_PROBES.
[[nodiscard]] ProbeList ProbesFromEnvironment();

/// The probe with `serial`, if the list has one.
[[nodiscard]] std::optional<SimProbe> FindProbe(const ProbeList& list, std::uint32_t serial);

}  // namespace pelmo::sim
