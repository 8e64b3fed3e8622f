#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmo::soak {

/// The soak's own line in a fresh temporary folder: a station folder copied from the build's,
/// the products, a device file, and the trial server running on a free loopback port. Removed
/// with everything in it when the object goes (unless kept), the server stopped first.
class SoakLine {
 public:
  /// `builtStation` is the build's station folder (programs, sim/, data files).
  SoakLine(const std::filesystem::path& builtStation, bool keep);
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

  static constexpr std::uint32_t kFirmwareAddress = 0x00100000;

  /// Stops the trial server (SIGTERM, then reaped); safe to call twice.
  void StopServer();

 private:
  void Build(const std::filesystem::path& builtStation);
  void StartServer(const std::filesystem::path& program);

  std::filesystem::path m_root;
  bool m_keep = false;
  std::string m_error;
  pid_t m_serverPid = -1;
  int m_serverPort = 0;
  std::vector<std::uint8_t> m_firmware;
};

}  // namespace pelmo::soak
