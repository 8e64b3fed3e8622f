#pragma once

// A line whose record is made by real burns: the station folder of the simulated line writes to
// an SQLite file or to a PostgreSQL database; pelmo-line then serves that record.

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"
#include "tests/support/background_program.h"

namespace pelmo::test {

/// The SQLite record in the station folder.
struct StationFileRecord {
  static constexpr const char* kName = "Sqlite";
  std::string file;
  [[nodiscard]] std::string TomlFor(const std::string& stationDir) {
    file = stationDir + "pelmo-records.sqlite";
    return "[record]\npath = \"" + file + "\"\n";
  }
  [[nodiscard]] const std::string& location() const { return file; }
  [[nodiscard]] std::string Sql(const std::string& sql) const { return Sqlite3(file, sql); }
};

/// The line's shared record on the test's PostgreSQL server.
struct SharedRecord {
  static constexpr const char* kName = "Postgres";
  PgBackend db;
  [[nodiscard]] std::string TomlFor(const std::string&) const { return "[record]\nurl = \"" + db.url + "\"\n"; }
  [[nodiscard]] const std::string& location() const { return db.url; }
  [[nodiscard]] std::string Sql(const std::string& sql) const { return db.Sql(sql); }
};

template <typename Backend>
class LineDashboard : public BurnLine {
 protected:
  void SetUp() override {
    BurnLine::SetUp();
    WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                                             settings.probeDriver + "\"\n[timing]\nretry_pauses_ms = [10, 10]\n" +
                                             backend.TomlFor(stationDir));
  }
  void TearDown() override {
    dashboard.reset();
    BurnLine::TearDown();
  }

  /// One press on a fresh simulated unit with `chip` (16 hex digits); the CLI's exit code.
  int BurnUnit(const std::string& chip, int serial) {
    const std::string unit = stationDir + "unit-" + chip + ".bin";
    if (!std::filesystem::exists(unit) && !NewSimDevice(unit, chip)) return -1;
    setenv("PELMO_SIM_TARGET", unit.c_str(), 1);
    const auto run = RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli",
                                {"--station-dir", stationDir, "burn", "--index", "0", "--serial", std::to_string(serial), "--guest"});
    return run.exitCode;
  }

  /// Starts pelmo-line on the record; gives its address ("http://127.0.0.1:PORT/").
  std::string StartDashboard(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{std::string(PELMO_STATION_DIR) + "/pelmo-line", "--record", backend.location(), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    dashboard = std::make_unique<BackgroundProgram>(argv);
    address = dashboard->FirstLine();
    const auto colon = address.rfind(':');
    port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    return address;
  }

  /// GET on the dashboard.
  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    return client.Get(path.c_str());
  }

  Backend backend;
  std::unique_ptr<BackgroundProgram> dashboard;
  std::string address;
  int port = 0;
};

}  // namespace pelmo::test
