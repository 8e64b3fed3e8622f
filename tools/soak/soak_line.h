#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/soak/fillable_disk.h"

namespace pelmo::soak {

/// The soak's own line in a fresh temporary folder: a station folder copied from the build's,
/// the products, a device file, and the trial server running on a free loopback port. Removed
/// with everything in it when the object goes (unless kept), the server stopped first.
class SoakLine {
 public:
  /// `builtStation` is the build's station folder (programs, sim/, data files). The station
  /// folder lies on a disk of its own that the soak can fill, when one can be mounted (see
  /// `disk()`) and `noOwnDisk` does not already say why not.
  SoakLine(const std::filesystem::path& builtStation, bool keep, const std::string& noOwnDisk);
  ~SoakLine();
  SoakLine(const SoakLine&) = delete;
  SoakLine& operator=(const SoakLine&) = delete;

  /// Empty when the line is up; otherwise what went wrong.
  [[nodiscard]] const std::string& error() const { return m_error; }
  [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
  /// The station folder, ending with "/".
  [[nodiscard]] std::string stationDir() const { return (m_root / "station").string() + "/"; }
  /// The device file every unit is made in, one after the other.
  [[nodiscard]] std::string devicePath() const { return (m_root / "device.rsl10").string(); }
  [[nodiscard]] pid_t serverPid() const { return m_serverPid; }
  [[nodiscard]] int serverPort() const { return m_serverPort; }
  /// The bytes the firmware of the first product puts at kFirmwareAddress.
  [[nodiscard]] const std::vector<std::uint8_t>& firmware() const { return m_firmware; }
  /// The station folder's own disk; null when it lies on the temporary folder's (`diskError()`).
  [[nodiscard]] FillableDisk* disk() const { return m_disk.get(); }
  [[nodiscard]] const std::string& diskError() const { return m_diskError; }

  static constexpr std::uint32_t kFirmwareAddress = 0x00100000;

  /// Starts the build's pelmo-cli on the station folder (`--station-dir` and `args`), its output
  /// into `outName` in the temporary folder; it ends with the soak. The pid, or -1.
  [[nodiscard]] pid_t StartCli(const std::vector<std::string>& args, const std::string& outName) const;
  /// Waits for a program StartCli started; its wait status.
  [[nodiscard]] static int Wait(pid_t pid);

  /// Stops the trial server (SIGTERM, then reaped); safe to call twice.
  void StopServer();

 private:
  void Build(const std::filesystem::path& builtStation);
  void StartServer(const std::filesystem::path& program);

  std::filesystem::path m_root;
  std::filesystem::path m_cli;
  bool m_keep = false;
  std::string m_error;
  pid_t m_serverPid = -1;
  int m_serverPort = 0;
  std::vector<std::uint8_t> m_firmware;
  std::unique_ptr<FillableDisk> m_disk;
  std::string m_diskError;
};

}  // namespace pelmo::soak
