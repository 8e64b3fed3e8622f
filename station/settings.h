#pragma once

#include <filesystem>
#include <string>

namespace pelmo::station {

/// The station's settings, read from "pelmo.toml" in the station folder.
struct Settings {
  std::string serverBaseUrl = "http://127.0.0.1:8058/";  ///< server.base_url, ends with "/"
  std::string caFile;                                    ///< server.ca_file; empty: the system's CAs
  std::string guestUser = "guest";                       ///< guest.user
  std::string guestPassword = "guest";                   ///< guest.password
  std::string probeDriver = "libjlinkarm.so";            ///< probe.driver: a bare name or a path
  std::string testUser = "13800000000";                  ///< test.user, 11 digits
  std::string recordPath = "pelmo-records.sqlite";       ///< record.path, relative to the station folder
};

/// Outcome of reading the settings file.
struct SettingsResult {
  Settings settings;   ///< the defaults where the file gives nothing
  std::string error;   ///< empty on success; otherwise names the file and the line
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// The settings file's name inside the station folder.
inline constexpr const char* kSettingsFileName = "pelmo.toml";

/// Reads the settings; a missing file gives the defaults, a malformed one an error naming its line.
[[nodiscard]] SettingsResult LoadSettings(const std::filesystem::path& file);

}  // namespace pelmo::station
