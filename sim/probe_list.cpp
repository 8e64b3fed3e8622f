/*
 * Builds the probe list from two settings, the default target and a comma-separated text, giving
 * either a complete list or an error with no probes, and looks probes up by serial.
 */
#include "sim/probe_list.h"

#include <algorithm>
#include <cstdlib>

#include "sim/number_arg.h"

namespace pelmo::sim {

ProbeList ParseProbeList(std::string_view defaultTarget, std::string_view listed) {
  ProbeList list;
  if (!defaultTarget.empty()) list.probes.push_back({kDefaultProbeSerial, std::string(defaultTarget)});
  const auto malformed = [&list](std::string why) {
    // Drops the probes gathered so far, the default one included, so an error never comes with a
    // partial list.
    list.probes.clear();
    list.error = "PELMO_SIM_PROBES: " + std::move(why);
    return list;
  };
  while (!listed.empty()) {
    const std::size_t comma = listed.find(',');
    const std::string_view entry = listed.substr(0, comma);
    // Advances before the entry is examined, so the continue for an empty entry cannot loop
    // forever; without a comma, this was the last entry.
    listed = comma == std::string_view::npos ? std::string_view{} : listed.substr(comma + 1);
    if (entry.empty()) continue;
    // Only the first '=' splits, so a path may contain more of them: 7=a=b gives serial 7 and path
    // a=b.
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      return malformed("\"" + std::string(entry) + "\" is not SN=DEVICEFILE");
    }
    const std::string_view serialText = entry.substr(0, equals);
    const auto serial = ParseDecimal(serialText);
    if (!serial) return malformed("\"" + std::string(serialText) + "\" is not a decimal serial number");
    if (equals + 1 == entry.size()) return malformed("no device file for " + std::string(serialText));
    if (FindProbe(list, *serial)) return malformed("serial number " + std::to_string(*serial) + " given twice");
    list.probes.push_back({*serial, std::string(entry.substr(equals + 1))});
  }
  return list;
}

ProbeList ProbesFromEnvironment() {
  const char* target = std::getenv("PELMO_SIM_TARGET");
  const char* listed = std::getenv("PELMO_SIM_PROBES");
  return ParseProbeList(target ? target : "", listed ? listed : "");
}

std::optional<SimProbe> FindProbe(const ProbeList& list, std::uint32_t serial) {
  const auto found = std::ranges::find(list.probes, serial, &SimProbe::serial);
  return found == list.probes.end() ? std::nullopt : std::optional<SimProbe>(*found);
}

}  // namespace pelmo::sim
