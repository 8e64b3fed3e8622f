#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_lock.h"
#include "station/settings.h"
#include "station/texts.h"

namespace pelmo::station {

/// Where a station stands: the folder it writes into, where its record is and the name its
/// burns carry there. Worked out by PlaceOf alone.
struct StationPlace {
  std::string dataDir;         ///< ends with "/"
  std::string recordLocation;  ///< a file, or a database URI (may hold a password)
  std::string recordName;      ///< the same as messages show it, without a password
  std::string stationName;     ///< host name ":" data folder, as the record has it
};

/// The place of the station in `stationDir` with `settings`; a `dataDir` given stands for the
/// settings' data folder.
[[nodiscard]] StationPlace PlaceOf(const std::string& stationDir, const Settings& settings, const std::string& dataDir = {});

/// A station folder as a front end opens it: its settings, its place (the folder the station
/// writes into, locked for this process when asked; its record; its name there). Both front ends
/// open a station folder through OpenStationFolder alone and build the station over its place,
/// so the window, the CLI and the station agree on every one of these.
struct StationFolder : StationPlace {
  std::string stationDir;                      ///< ends with "/"
  Settings settings;
  std::vector<std::string> warnings;           ///< settings the station does not know
  /// Said once at start when no settings file was found: the file looked for, the defaults used.
  std::optional<OperatorText> settingsNote;
  std::unique_ptr<platform::FolderLock> lock;  ///< held for the process's life; null when not asked
};

/// Why a station folder could not be opened, in words for the operator.
struct FolderProblem {
  enum class Kind { None, Settings, NotWritable, InUse, Unopenable } kind = Kind::None;
  std::string text;                   ///< in the station's own words
  std::optional<OperatorText> words;  ///< the same as an entry of the text table, when it is one
};

/// Reads the settings of `stationDir` and, with `lock`, makes the data folder, checks that this
/// account can write there (named before anything else happens), and locks it (one station
/// process per folder). Nothing is written otherwise.
[[nodiscard]] StationFolder OpenStationFolder(const std::string& stationDir, bool lock, FolderProblem& problem);

}  // namespace pelmo::station
