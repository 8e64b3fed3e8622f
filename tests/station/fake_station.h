#pragma once

// A station over a temporary folder wired to the in-process fakes of the probe, the loader and
// the server, logged in to one product "Q58A".

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "params/hex_record.h"
#include "station/station.h"
#include "tests/support/fake_line.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {

inline constexpr const char* kUrl = "http://server.invalid/Q58A.hex";

// A firmware image of `records` 16-byte records from `base`, every byte `fill`.
inline std::string Firmware(std::uint32_t base, int records, std::uint8_t fill) {
  std::array<std::uint8_t, 6> ela{0x02, 0x00, 0x00, 0x04, static_cast<std::uint8_t>(base >> 24),
                                  static_cast<std::uint8_t>(base >> 16)};
  std::string hex = params::RecordLine(ela) + "\r\n";
  std::array<std::uint8_t, 16> data{};
  data.fill(fill);
  for (int r = 0; r < records; ++r) {
    hex += params::DataRecordLine(static_cast<std::uint16_t>((base & 0xFFFF) + 16 * r), data) + "\r\n";
  }
  return hex + ":00000001FF\r\n";
}

// One station over a temporary folder, wired to fakes.
struct FakeLine {
  TempDir folder{"pelmo-seq"};
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>(device);
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>(device);
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  RecordingUi ui;
  std::vector<int> pauses;
  bool params = false;
  station::Settings settings;  ///< what the station is started with
  std::string dataDir;          ///< the folder it writes into, ending with "/"; empty: the station folder

  FakeLine() {
    namespace fs = std::filesystem;
    for (const char* f : {"foo.hex", "q58_parameters.hex", "Q57parameters.txt"}) {
      fs::copy_file(fs::path(PELMO_STATION_DIR) / f, folder.path() / f);
    }
    server->loginAnswer = std::string("Q58A,") + kUrl;
    server->files[kUrl] = Firmware(0x00100000, 16, 0x11);
  }

  std::unique_ptr<station::Station> Station() {
    station::StationOptions options;
    options.exeDir = folder.dir();
    options.dataDir = dataDir;
    options.settings = settings;
    options.probe = probe;
    options.loader = loader;
    options.server = server;
    options.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(static_cast<int>(ms.count())); };
    return std::make_unique<station::Station>(options, ui);
  }
};

}  // namespace pelmo::test
