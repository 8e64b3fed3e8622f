#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "record/identity.h"
#include "record/record.h"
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
