#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "record/identity.h"
#include "record/record.h"
#include "tests/support/pg_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {

/// Runs SQL on a record file with the sqlite3 command-line tool, not with the station's reader,
/// and gives its output: one line per row, columns separated by "|".
inline std::string Sqlite3(const std::filesystem::path& file, const std::string& sql) {
  const auto tool = FindProgram("sqlite3");
  if (!tool) {
    ADD_FAILURE() << "sqlite3 not found (scripts/setup installs it)";
    return {};
  }
  const auto run = RunProgram(*tool, {"-batch", "-noheader", "-separator", "|", file.string(), sql});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

/// Runs SQL on a shared record with the psql tool, not with the station's reader, and gives its
/// output as Sqlite3 does: one line per row, columns separated by "|".
inline std::string Psql(const std::string& url, const std::string& sql) {
  const auto tool = FindProgram("psql");
  if (!tool) {
    ADD_FAILURE() << "psql not found (scripts/setup installs postgresql)";
    return {};
  }
  const auto run = RunProgram(*tool, {"-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

/// The test server, or a failure that says why it is not there: a test that needs it never
/// passes without it.
inline PgServer* RequirePgServer() {
  PgServer& server = PgServer::Shared();
  if (!server.running()) {
    ADD_FAILURE() << "the PostgreSQL test server did not start: " << server.error();
    return nullptr;
  }
  return &server;
}

/// A burn as the station begins it: everything known before the probe is touched.
inline record::BurnRow NewBurn(const std::string& station, int serial,
                               const std::string& startedAt = record::FormatLocalTime(std::chrono::system_clock::now())) {
  record::BurnRow row;
  row.uuid = record::NewUuid();
  row.startedAt = startedAt;
  row.station = station;
  row.programVersion = "1.0.0";
  row.operatorName = "op01";
  row.osUser = "line";
  row.model = "Q58";
  row.firmware = "foo.hex";
  row.firmwareSize = 4096;
  row.firmwareSha256 = std::string(64, 'a');
  row.serial = serial;
  return row;
}

/// The end of a burn that flashed `chip` with `encodedId`.
inline record::BurnRow Finished(record::BurnRow row, record::Outcome outcome, const std::string& chip,
                                const std::string& encodedId, bool serialUsed) {
  row.outcome = outcome;
  row.chipId = chip;
  row.encodedId = encodedId;
  row.serialUsed = serialUsed;
  row.endedAt = record::FormatLocalTime(std::chrono::system_clock::now());
  row.nextSerial = row.serial + 1;
  return row;
}

/// The SQLite back end: a record file in a fresh temporary folder.
struct SqliteBackend {
  static constexpr const char* kName = "Sqlite";
  TempDir dir{"pelmo-record"};
  [[nodiscard]] std::string location() const { return (dir.path() / "pelmo-records.sqlite").string(); }
  [[nodiscard]] record::Result<std::unique_ptr<record::Record>> Open(const record::OpenOptions& o = {}) const {
    return record::Open(location(), o);
  }
  [[nodiscard]] std::string Sql(const std::string& sql) const { return Sqlite3(location(), sql); }
};

/// The PostgreSQL back end: a fresh database on the test server.
struct PgBackend {
  static constexpr const char* kName = "Postgres";
  std::string url = RequirePgServer() ? PgServer::Shared().NewDatabase() : std::string();
  [[nodiscard]] const std::string& location() const { return url; }
  [[nodiscard]] record::Result<std::unique_ptr<record::Record>> Open(const record::OpenOptions& o = {}) const {
    if (url.empty()) return {nullptr, "no test database: " + PgServer::Shared().error()};
    return record::OpenUrl(url, o);
  }
  [[nodiscard]] std::string Sql(const std::string& sql) const { return Psql(url, sql); }
};

/// Names typed tests by their back end.
struct BackendName {
  template <typename B>
  static std::string GetName(int) {
    return B::kName;
  }
};

using Backends = ::testing::Types<SqliteBackend, PgBackend>;

/// A fresh record of one back end; the same contract holds for both.
template <typename Backend>
class RecordContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = backend.Open();
    ASSERT_TRUE(opened.ok()) << opened.error;
    rec = std::move(opened.value);
  }

  /// Runs SQL with the back end's own tool.
  std::string Sql(const std::string& sql) { return backend.Sql(sql); }

  /// Begins and finishes a burn in one go.
  record::BurnRow Burn(const std::string& station, int serial, record::Outcome outcome, const std::string& chip,
                       const std::string& encodedId = "0123456789AB", bool serialUsed = true,
                       const std::string& startedAt = record::FormatLocalTime(std::chrono::system_clock::now())) {
    const auto row = NewBurn(station, serial, startedAt);
    EXPECT_TRUE(rec->BeginBurn(row).ok());
    const auto done = Finished(row, outcome, chip, encodedId, serialUsed);
    const auto finished = rec->FinishBurn(done);
    EXPECT_TRUE(finished.ok()) << finished.error;
    return done;
  }

  Backend backend;
  std::unique_ptr<record::Record> rec;
};

/// A record in a fresh temporary folder.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = record::Open(file().string());
    ASSERT_TRUE(opened.ok()) << opened.error;
    rec = std::move(opened.value);
  }

  [[nodiscard]] std::filesystem::path file() const { return dir.path() / "pelmo-records.sqlite"; }

  /// Begins and finishes a burn in one go.
  record::BurnRow Burn(const std::string& station, int serial, record::Outcome outcome, const std::string& chip,
                       const std::string& encodedId = "0123456789AB", bool serialUsed = true,
                       const std::string& startedAt = record::FormatLocalTime(std::chrono::system_clock::now())) {
    const auto row = NewBurn(station, serial, startedAt);
    EXPECT_TRUE(rec->BeginBurn(row).ok());
    const auto done = Finished(row, outcome, chip, encodedId, serialUsed);
    const auto finished = rec->FinishBurn(done);
    EXPECT_TRUE(finished.ok()) << finished.error;
    return done;
  }

  TempDir dir{"pelmo-record"};
  std::unique_ptr<record::Record> rec;
};

}  // namespace pelmo::test
