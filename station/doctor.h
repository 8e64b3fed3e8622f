#pragma once

#include <string>
#include <vector>

namespace pelmo::station {

/// One check of a station's set-up: what was checked, whether it passed, and why.
struct Check {
  std::string what;    ///< for people: "settings file", "data folder", "product Q58A" ...
  bool passed = false;
  std::string detail;  ///< what was found, or why it failed
  std::string next{};  ///< when it failed: the next step, a command to run or a setting to change
};

/// The least free space in the data folder that passes: a shift's logs, images and record.
inline constexpr unsigned long long kLeastFreeBytes = 100ULL << 20;

/// Checks a station folder (ending with "/") as a line engineer would before a shift, in this
/// order: the settings file used; the data folder writable by this user and by its group; the
/// record reachable and its schema version; the server reachable and the guest login; the
/// catalogue and each product file present and valid Intel-HEX; the probe driver loadable and each
/// lane's probe attached (with probe.kind "gdb": each lane's GDB server answers and gives the chip
/// identity); the batch file found and executable; the templates present (the ID
/// template with its marker line); the free space in the data folder. Writes nothing but a
/// test file in the data folder, which it removes. Settings that cannot be read fail the first
/// check and leave the others unchecked. Every failed check names its next step.
[[nodiscard]] std::vector<Check> CheckStation(const std::string& stationDir);

}  // namespace pelmo::station
