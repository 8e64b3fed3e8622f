#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/settings.h"

namespace pelmo::station {

/// One lane of a station: a probe, the device behind it, and files of its own.
struct Lane {
  int number = 1;                      ///< 1-based, in the order of the [[lane]] tables
  std::string name;                    ///< as set; empty: none
  std::optional<std::uint32_t> probe;  ///< USB serial number; unset: the driver's default probe
  std::string gdbServer;               ///< the lane's GDB server with probe.kind "gdb"; empty otherwise
};

/// The station's lanes: one per [[lane]] table, or one lane on the default probe without any.
[[nodiscard]] std::vector<Lane> LanesOf(const Settings& settings);

/// Where one lane's burn reads and writes. What it reads is shared by every lane and stays as it
/// is during burns (firmware, templates, parameter image, batch file); what it writes is its own
/// (ID image, loader logs), so no two lanes ever write one file.
struct LaneFiles {
  std::string stationDir;              ///< the station folder, ending with "/"
  std::string laneDir;                 ///< the lane's own folder, ending with "/"
  std::optional<std::uint32_t> probe;  ///< handed to the batch file as its third argument
  std::string gdbServer;               ///< when set, the batch file's third argument instead of the probe

  /// The path of an image the lane flashes: its own ID image, else the shared file.
  [[nodiscard]] std::string ImagePath(const std::string& name) const;
  /// The folder of the lane's loader logs.
  [[nodiscard]] std::string LogDir() const;
};

/// The one place that says where a lane writes: lane 1 keeps the station folder's own names,
/// lane N (N >= 2) writes under "lanes/N/" in it.
[[nodiscard]] LaneFiles LaneFilesOf(const std::string& stationDir, const Lane& lane);

}  // namespace pelmo::station
