// Burns leave their rows in the production record; the record decides the next serial and
// refuses a serial that is on another chip. Read back with the sqlite3 tool, not the station.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "record/identity.h"
#include "record/record.h"
#include "tests/record/record_fixture.h"
#include "tests/station/fake_station.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;

// The folder belongs to the line and not to the station, so a test can drop one station and build
// the next over the same record file.
struct RecordLine : FakeLine {
  std::filesystem::path recordFile() const { return folder.path() / "pelmo-records.sqlite"; }

  // The order matters: the catalogue that SelectModel picks from arrives with the login. The
  // credentials are set after it, so the login goes out with the default account while the rows
  // written later carry op7 as operator.
  std::unique_ptr<station::Station> LoggedIn() {
    auto s = Station();
    s->OnStart();
    (void)s->OnLogin();
    s->SelectModel(0);
    s->SetCredentials("op7", "s3cret-pw");
    return s;
  }
};

TEST(BurnRecord, EveryBurnLeavesItsRowAndAttempts) {
  RecordLine line;
  auto station = line.LoggedIn();
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);                   // 100000
  // Three scripted failures use up the firmware's three attempts, so the ID image is not flashed
  // in this burn. The row's failure code is that of the last attempt, timed-out.
  line.loader->script["/Q58A.hex"] = {loader::AttemptResult::LogError, loader::AttemptResult::LogError,
                                      loader::AttemptResult::TimedOut};
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::FlashFailed);                // chip 1 again: it keeps 100000
  line.device->chipId[0] = 0x02;  // the next unit
  // The loader has reported a pass by the time the byte is flipped, so it takes the read-back to
  // notice. The chip may carry the serial by then, which is why the row still has serial_used 1
  // and moves next_serial on to 100002.
  line.loader->afterPass = [](const std::string& hex, FakeDevice& d) {
    if (hex.ends_with("/dst_foo.hex")) d.memory[0x0015A000] ^= 0xFF;
  };
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::NotVerified);                // 100001, carried

  EXPECT_EQ(Sqlite3(line.recordFile(),
                    "SELECT outcome, serial, chip_id, serial_used, operator, failure_step, failure_code, next_serial "
                    "FROM burns ORDER BY id"),
            "verified|100000|0123456789ABCDEF0000|1|op7|||100001\n"
            "flash-failed|100000|0123456789ABCDEF0000|0|op7|flash|timed-out|100000\n"
            "not-verified|100001|0223456789ABCDEF0000|1|op7|verify|id-mismatch|100002\n");
  // The first burn makes two passing attempts (firmware, ID image), the second three failing ones,
  // the third two passing ones: 2 + 3 + 2 = 7, of which 4 passed. The comparison yields 0 or 1 per
  // row, so sum() counts the passes.
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT count(*), sum(result = 'passed') FROM attempts"), "7|4\n");
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT count(*) FROM burns WHERE length(uuid) = 36 AND firmware = 'Q58A.hex' "
                                       "AND length(firmware_sha256) = 64 AND ended_at LIKE '____-__-__T%'"),
            "3\n");

  // No password anywhere in the record's files.
  for (const auto& entry : std::filesystem::directory_iterator(line.folder.path())) {
    // Matching at position 0 makes this a "starts with" test, which takes in the -wal and -shm
    // files SQLite keeps beside the database as well as the database itself.
    if (entry.path().filename().string().rfind("pelmo-records", 0) != 0) continue;
    EXPECT_EQ(ReadFile(entry.path()).find("s3cret-pw"), std::string::npos) << entry.path();
  }
}

TEST(BurnRecord, RestartProposesTheSerialAfterTheHighestUsed) {
  RecordLine line;
  {
    // The inner scope destroys the first station, and with it its hold on the record, before the
    // second one is built.
    auto station = line.LoggedIn();
    station->SetSerial(123456);
    ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  }
  auto restarted = line.Station();
  // Until OnStart the station holds the starting serial, 100000. OnStart takes the highest used
  // one from the record, 123456, adds one and tells the UI.
  EXPECT_EQ(restarted->serial(), 100000);
  restarted->OnStart();
  EXPECT_EQ(restarted->serial(), 123457);
  EXPECT_EQ(line.ui.serials.back(), 123457);
}

TEST(BurnRecord, SerialOnAnotherChipIsRefusedBeforeTheServerIsAsked) {
  RecordLine line;
  auto station = line.LoggedIn();
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  line.device->chipId[0] = 0x02;
  line.device->memory.clear();
  // After the first burn the station would propose 100001. Typing 100000 again, now with chip 02
  // on the probe, creates the clash.
  station->SetSerial(100000);
  line.server->requests.clear();
  line.ui.boxes.clear();

  const station::BurnReport report = station->OnBurn();

  EXPECT_EQ(report.outcome, BurnOutcome::Refused);
  ASSERT_EQ(line.ui.boxes.size(), 1u);
  EXPECT_EQ(line.ui.boxes[0].text, "序列号100000已分配给芯片0123456789ABCDEF0000，请使用100001");
  EXPECT_TRUE(line.server->requests.empty());
  EXPECT_TRUE(line.device->memory.empty());
  // A refusal by the record leaves the typed serial in place and merely names 100001 in the box.
  // When the server refuses with E13, by contrast, the station moves on by itself.
  EXPECT_EQ(station->serial(), 100000);
  // A refused burn leaves a row too; the newest id is the one just written.
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT outcome, failure_code FROM burns ORDER BY id DESC LIMIT 1"),
            "refused|serial-bound\n");

  // The same chip again is a rework: it keeps its serial, one line says so, and the burn goes on.
  line.device->chipId[0] = 0x01;
  line.ui.log.clear();
  const auto rework = station->OnBurn();
  EXPECT_EQ(rework.outcome, BurnOutcome::Verified);
  EXPECT_EQ(rework.serial, 100000);
  ASSERT_GE(line.ui.log.size(), 2u);
  // When and as what, in words an operator reads: the time to the second, no ISO "T" or offset.
  EXPECT_TRUE(std::regex_match(line.ui.log[1], std::regex("该芯片已于\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d烧录，"
                                                           "序列号100000，沿用100000")))
      << line.ui.log[1];
}

TEST(BurnRecord, UnusableRecordStopsTheBurnWithNothingFlashed) {
  RecordLine line;
  auto station = line.LoggedIn();
  // The station is closed before its record is overwritten, so it cannot write to the file
  // afterwards.
  station.reset();
  WriteFile(line.recordFile(), std::string(4096, 'x'));  // not a database
  // remove() returns false for a file that is not there, so these two lines work whether or not
  // closing the station already took the side files away.
  std::filesystem::remove(line.folder.path() / "pelmo-records.sqlite-wal");
  std::filesystem::remove(line.folder.path() / "pelmo-records.sqlite-shm");
  station = line.Station();
  (void)station->OnLogin();
  station->SelectModel(0);
  line.ui.boxes.clear();

  const station::BurnReport report = station->OnBurn();

  EXPECT_EQ(report.outcome, BurnOutcome::NotStarted);
  ASSERT_EQ(line.ui.boxes.size(), 1u);
  // The text is compared up to the space after the path; the reason that follows is left open.
  EXPECT_EQ(line.ui.boxes[0].text.rfind("生产记录无法写入:" + line.recordFile().string() + " ", 0), 0u)
      << line.ui.boxes[0].text;
  EXPECT_EQ(line.ui.boxes[0].icon, station::BoxIcon::Warning);
  EXPECT_EQ(line.probe->sessions, 0);
  EXPECT_TRUE(line.loader->jobs.empty());
  EXPECT_EQ(ReadFile(line.recordFile()), std::string(4096, 'x'));
  EXPECT_EQ(station->serial(), 100000);
}

TEST(BurnRecord, ARecordANewerStationMadeIncompatibleStopsTheBurnWithItsOwnBoxAndStaysAsItWas) {
  RecordLine line;
  auto station = line.LoggedIn();
  station.reset();
  const std::string next = std::to_string(record::kSchemaVersion + 1);
  Sqlite3(line.recordFile(),
          "PRAGMA user_version=" + next + "; UPDATE meta SET value = " + next + " WHERE key = 'compatible_version'");
  // The snapshot is taken after the tool has raised the versions, so a difference at the end can
  // come from the second station alone.
  const std::string before = Sqlite3(line.recordFile(), "SELECT * FROM burns; SELECT * FROM meta; PRAGMA user_version");
  station = line.Station();
  (void)station->OnLogin();
  station->SelectModel(0);
  line.ui.boxes.clear();

  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::NotStarted);
  ASSERT_EQ(line.ui.boxes.size(), 1u);
  EXPECT_EQ(line.ui.boxes[0].text, "生产记录版本过新:" + next + "，本程序支持" + std::to_string(record::kSchemaVersion));
  EXPECT_EQ(line.probe->sessions, 0);
  EXPECT_TRUE(line.loader->jobs.empty());
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT * FROM burns; SELECT * FROM meta; PRAGMA user_version"), before);
}

TEST(BurnRecord, StartMarksOnlyThisFoldersUnfinishedBurnsInterrupted) {
  RecordLine line;
  auto opened = record::Open(line.recordFile().string());
  ASSERT_TRUE(opened.ok()) << opened.error;
  // Two burns are begun and not finished, one under this folder's station name and one under
  // another's, as if both had been cut off.
  for (const std::string& station : {record::StationName(line.folder.dir()), std::string("other-pc:/line/")}) {
    record::BurnRow row;
    row.uuid = record::NewUuid();
    row.startedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    row.station = station;
    row.serial = 100000;
    ASSERT_TRUE(opened.value->BeginBurn(row).ok());
  }
  opened.value.reset();

  auto station = line.Station();
  station->OnStart();

  EXPECT_EQ(line.ui.log, std::vector<std::string>{"上次未完成的烧录已记录为中断:1 条"});
  // The name of this folder's station changes with the temporary folder, so the query prints a
  // comparison: 0 for this station's row, 1 for the other's.
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT station = 'other-pc:/line/', outcome FROM burns ORDER BY id"),
            "0|interrupted\n1|in-progress\n");
}

}  // namespace
}  // namespace pelmo::test
