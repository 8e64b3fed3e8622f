#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {

/// The build's station folder, where the simulated line lies (sim/, pelmo.sh).
inline std::filesystem::path BuildStationDir() { return PELMO_STATION_DIR; }

/// Sets environment variables for the lifetime of the guard and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) Set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

/// Makes a fresh simulated device file; an empty chip identity gives a random one.
inline bool NewSimDevice(const std::filesystem::path& target, const std::string& chipId = "") {
  std::vector<std::string> args{"new-device", target.string()};
  if (!chipId.empty()) args.insert(args.end(), {"--chip-id", chipId});
  return RunProgram(BuildStationDir() / "sim" / "pelmo-sim", args).exitCode == 0;
}

/// The device's bytes at `address` as upper-case hex, as pelmo-sim prints them (no line end).
inline std::string ReadSimDevice(const std::filesystem::path& target, std::uint32_t address, std::uint32_t length) {
  std::string out = RunProgram(BuildStationDir() / "sim" / "pelmo-sim",
                               {"read", target.string(), std::to_string(address), std::to_string(length)})
                        .out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

/// Puts the simulated line's batch file and loader into a station folder of a test.
inline void InstallSimLoader(const std::filesystem::path& stationDir) {
  namespace fs = std::filesystem;
  fs::create_directories(stationDir / "sim");
  fs::copy_file(BuildStationDir() / "pelmo.sh", stationDir / "pelmo.sh", fs::copy_options::overwrite_existing);
  fs::copy_file(BuildStationDir() / "sim" / "flashloader", stationDir / "sim" / "flashloader",
                fs::copy_options::overwrite_existing);
}

}  // namespace pelmo::test
