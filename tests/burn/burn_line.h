#pragma once

// A whole simulated production line for end-to-end tests: a station folder with the simulated
// batch file, loader and driver, the trial server with two products, and one simulated device.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "params/hex_record.h"
#include "station/station.h"
#include "tests/support/background_program.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_line.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {

/// The simulated line's fault knobs; cleared around every test.
inline void ClearSimKnobs() {
  for (const char* knob : {"PELMO_SIM_TARGET", "PELMO_SIM_PROBE_ABSENT", "PELMO_SIM_READMEM_FAIL",
                           "PELMO_SIM_LOADER_HANG", "PELMO_SIM_LOADER_CRASH", "PELMO_SIM_LOADER_EMPTY_LOG",
                           "PELMO_SIM_LOADER_SPEED_KIBS"}) {
    unsetenv(knob);
  }
}

class BurnLine : public ::testing::Test {
 protected:
  static constexpr const char* kChipId = "0123456789ABCDEF";
  static constexpr const char* kSecret = "e2e-secret";

  void SetUp() override {
    ClearSimKnobs();
    m_server.reset();
    m_tmp = std::make_unique<TempDir>("pelmo-burn");
    ui = RecordingUi{};
    pauses.clear();
    namespace fs = std::filesystem;
    const fs::path built(PELMO_STATION_DIR);
    // A blank in the folder: the loader's two arguments must survive it.
    stationDir = m_tmp->dir() + "station folder/";
    fs::create_directories(stationDir);
    for (const char* f : {"pelmo.sh", "foo.hex", "q58_parameters.hex", "Q57parameters.txt"}) {
      fs::copy_file(built / f, stationDir + f);
    }
    fs::copy(built / "sim", stationDir + "sim", fs::copy_options::recursive);

    const fs::path products = m_tmp->path() / "server" / "products";
    fs::create_directories(products);
    WriteFile(products / "Q58A.hex", Firmware(0x11));
    WriteFile(products / "Q58B.hex", Firmware(0x22));
    m_server = std::make_unique<BackgroundProgram>(std::vector<std::string>{
        (built / "pelmo-trial-server").string(), "--port", "0", "--root", (m_tmp->path() / "server").string(),
        "--secret", kSecret, "--request-log", (m_tmp->path() / "requests.log").string()});
    const std::string first = m_server->FirstLine();
    const auto colon = first.rfind(':');
    ASSERT_NE(colon, std::string::npos) << "trial server said: " << first;
    settings.serverBaseUrl = "http://127.0.0.1:" + std::to_string(std::atoi(first.c_str() + colon + 1)) + "/";
    settings.probeDriver = stationDir + "sim/libjlinkarm.so";

    device = m_tmp->dir() + "device.bin";
    ASSERT_TRUE(NewSimDevice(device, kChipId));
    setenv("PELMO_SIM_TARGET", device.c_str(), 1);
  }

  void TearDown() override {
    ClearSimKnobs();
    m_server.reset();
    m_tmp.reset();
  }

  /// A station over the line's folder whose pauses are recorded instead of waited.
  std::unique_ptr<station::Station> MakeStation() {
    station::StationOptions options;
    options.exeDir = stationDir;
    options.settings = settings;
    options.retry = station::RetryPolicy{3, std::chrono::milliseconds(3000), std::chrono::milliseconds(6000),
                                         std::chrono::seconds(20)};
    options.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(static_cast<int>(ms.count())); };
    return std::make_unique<station::Station>(options, ui);
  }

  /// A station logged in as guest with the first model selected.
  std::unique_ptr<station::Station> LoggedInStation() {
    auto s = MakeStation();
    s->OnLogin();
    s->SelectModel(0);
    return s;
  }

  /// Every request the trial server was sent, as its request log holds them.
  std::string ServerRequests() const { return ReadFile(m_tmp->path() / "requests.log"); }

  /// Bytes of the simulated device's memory.
  std::vector<std::uint8_t> ReadDevice(std::uint32_t address, std::uint32_t length) const {
    const std::string hex = ReadSimDevice(device, address, length);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }

  /// Replaces the station's batch file by one that runs `before` (shell text, with $1 = HEX path,
  /// $2 = log path) and then, unless `before` exits, the simulated batch file.
  void WrapBatchFile(const std::string& before) {
    std::filesystem::rename(stationDir + "pelmo.sh", stationDir + "pelmo-sim.sh");
    WriteFile(stationDir + "pelmo.sh",
              "#!/bin/sh\n" + before + "\n\"$(dirname \"$0\")/pelmo-sim.sh\" \"$1\" \"$2\"\n");
    std::filesystem::permissions(stationDir + "pelmo.sh", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
  }

  /// A small firmware image at the start of main flash, filled with one byte value.
  static std::string Firmware(std::uint8_t fill) {
    std::string hex = ":020000040010EA\r\n";
    const std::array<std::uint8_t, 16> data = [&] {
      std::array<std::uint8_t, 16> d{};
      d.fill(fill);
      return d;
    }();
    for (std::uint16_t a = 0; a < 0x100; a += 16) hex += params::DataRecordLine(a, data) + "\r\n";
    return hex + ":00000001FF\r\n";
  }

  station::Settings settings;
  std::string stationDir;
  std::string device;
  RecordingUi ui;
  std::vector<int> pauses;

 private:
  std::unique_ptr<TempDir> m_tmp;
  std::unique_ptr<BackgroundProgram> m_server;
};

}  // namespace pelmo::test
