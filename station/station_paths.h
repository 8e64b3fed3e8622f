#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "loader/loader_run.h"
#include "station/lanes.h"
#include "station/settings.h"

namespace pelmo::station {

struct StationOptions;

// Where the station's files are. The station folder holds the programs (and, in a build, all the
// rest); the data folder what the station writes; an installed station keeps its templates and
// batch files in the share folder beside the programs' folder (/usr/lib/pelmo-station ->
// /usr/share/pelmo-station).

/// The share folder of an installed station whose programs are in `exeDir`.
[[nodiscard]] std::string ShareDirOf(const std::string& exeDir);

/// A file the station writes or downloads: in the data folder.
[[nodiscard]] std::string DataPath(const StationOptions& options, const std::string& name);

/// A template ("foo.hex", "q58_parameters.hex"): the data folder's copy when there is one (a line
/// may replace them), else the station folder's, else the share folder's; when none exists, the
/// data folder's path, so a message names where it was looked for first.
[[nodiscard]] std::string TemplatePath(const StationOptions& options, const std::string& name);

/// The batch file of loader.batch: an absolute path as it is; a name from the station folder,
/// else the share folder. Never from the data folder: every operator may write there, and the
/// batch file runs as whoever runs the station.
[[nodiscard]] std::string BatchPath(const StationOptions& options);

/// One file or folder the station uses: what it is, and where.
struct FileInUse {
  std::string what;  ///< for people ("batch file", "ID template" ...)
  std::string path;  ///< where it is, or would be made
};

/// Every file and folder a station with these options uses (the settings file aside), in the
/// order a line engineer checks them: programs' side first, then what it writes. The options'
/// data folder must be set.
[[nodiscard]] std::vector<FileInUse> FilesInUse(const StationOptions& options);

/// The models whose product files lie in the data folder, as the last logins downloaded them
/// (the station's own templates and images left out), sorted.
[[nodiscard]] std::vector<std::string> DownloadedModels(const StationOptions& options);
/// The first symbolic link among what a lane's burn writes in the data folder (the lane's folder,
/// its logs folder and the logs, the images, the record with its -wal and -shm), or nothing.
/// Whatever is written through such a link lands outside the folder.
[[nodiscard]] std::optional<std::string> LinkInDataFolder(const StationOptions& options, const LaneFiles& lane,
                                                          const std::vector<std::string>& images,
                                                          const std::string& recordPath);

/// What the batch file never gets of the station's environment: the passwords of the record's
/// server and of the station's login. The settings' passwords are never put into an environment.
[[nodiscard]] std::vector<std::string> SecretEnvironment();

/// What the station adds to the batch file's environment: PELMO_OPENOCD_INTERFACE.
[[nodiscard]] std::vector<std::string> LoaderEnvironment(const Settings& settings);

/// The loader job for one attempt of a lane: its image and log paths, its probe serial as the
/// batch file's third argument, and the batch file and environment of the settings.
[[nodiscard]] loader::LoaderJob LoaderJobFor(const StationOptions& options, const LaneFiles& lane,
                                             const std::string& hexName, std::chrono::milliseconds timeout);

/// The loader job for one attempt on a HEX file of the data folder, with the batch file and the
/// environment of the settings.
[[nodiscard]] loader::LoaderJob LoaderJobFor(const StationOptions& options, const std::string& hexName,
                                             std::chrono::milliseconds timeout);

}  // namespace pelmo::station
