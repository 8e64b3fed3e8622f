#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/folder_lock.h"
#include "station/settings.h"

namespace pelmo::station {

/// A station folder as a front end opens it: its settings, the folder the station writes into
/// (locked for this process when asked), where its record is and the name its burns carry there.
/// Both front ends open a station folder through OpenStationFolder alone, so the window, the CLI
/// and the station agree on every one of these.
struct StationFolder {
  std::string stationDir;                      ///< ends with "/"
  Settings settings;
  std::vector<std::string> warnings;           ///< settings the station does not know
  std::string dataDir;                         ///< ends with "/"
  std::unique_ptr<platform::FolderLock> lock;  ///< held for the process's life; null when not asked
  std::string recordLocation;                  ///< a file, or a database URI (may hold a password)
  std::string recordName;                      ///< the same as messages show it, without a password
  std::string stationName;                     ///< host name ":" data folder, as the record has it
};

/// Why a station folder could not be opened, in words for the operator.
struct FolderProblem {
  enum class Kind { None, Settings, InUse, Unopenable } kind = Kind::None;
  std::string text;
};

/// Reads the settings of `stationDir` and, with `lock`, makes and locks the data folder (one
/// station process per folder). Nothing is written otherwise.
[[nodiscard]] StationFolder OpenStationFolder(const std::string& stationDir, bool lock, FolderProblem& problem);

}  // namespace pelmo::station
