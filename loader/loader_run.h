#pragma once

#include <chrono>
#include <string>

#include "station/station_ui.h"

namespace pelmo::loader {

/// The shipped limit of one flash loader run.
inline constexpr std::chrono::milliseconds kLoaderTimeout{30000};

/// The batch file that runs the line's flash loader, in the station folder.
inline constexpr const char* kBatchFileName = "pelmo.sh";

/// The loader log of a HEX file: `exeDir` + "logs/" + the name with every ".hex" turned into
/// ".log" (case-sensitive). `exeDir` ends with "/".
[[nodiscard]] std::string LoaderLogPath(const std::string& exeDir, const std::string& hexName);

/// One flash attempt: runs "pelmo.sh" with the HEX path and the log path as its two arguments,
/// waits at most `timeout` (then ends the loader's whole process group), and judges the log.
/// Appends the start line and, on failure, the failure line to `ui`'s log list.
[[nodiscard]] bool BurnHexFile(const std::string& exeDir, const std::string& hexName, station::StationUi& ui,
                               std::chrono::milliseconds timeout);

/// True when the loader log can be read, has at least one line and never says "Error".
[[nodiscard]] bool CheckLoaderLog(const std::string& logPath);

}  // namespace pelmo::loader
