// One home for a unit's identity, in-process where the order of events matters: a serial is bound
// to the chip its encoded ID was issued for, the record learns each fact before the unit does,
// a record that fails during a burn is never only traced, the chip at the end is the chip at the
// start. Read back with the sqlite3 tool, not the station.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "record/identity.h"
#include "record/record.h"
#include "station/burn_result.h"
#include "station/heartbeat.h"
#include "station/journal.h"
#include "tests/record/record_fixture.h"
#include "tests/station/fake_station.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;

constexpr const char* kChip1 = "0123456789ABCDEF0000";
constexpr const char* kChip2 = "0223456789ABCDEF0000";

struct IdentityLine : FakeLine {
  std::filesystem::path recordFile() const { return folder.path() / "pelmo-records.sqlite"; }
  std::filesystem::path journalFile() const { return folder.path() / "pelmo-records-pending.sqlite"; }

  std::unique_ptr<station::Station> LoggedIn() {
    auto s = Station();
    s->OnStart();
    (void)s->OnLogin();
    s->SelectModel(0);
    return s;
  }
  void NextUnit(std::uint8_t first) {
    device->chipId[0] = first;
    device->memory.clear();
  }
  void FailFirmwareThrice() {
    loader->script["/Q58A.hex"] = {loader::AttemptResult::LogError, loader::AttemptResult::LogError,
                                   loader::AttemptResult::LogError};
  }
  std::string Rows() const {
    return Sqlite3(recordFile(), "SELECT serial, chip_id, encoded_id <> '', serial_used, outcome FROM burns ORDER BY id");
  }
};

// A unit fails after its encoded ID was issued; the serial stays for that unit. The next,
// different unit is moved on to the next free serial before the server is asked; the failed unit
// pressed again takes its own serial back; a typed serial bound elsewhere is refused.
TEST(UnitIdentity, ASerialIssuedToOneChipNeverReachesAnother) {
  IdentityLine line;
  auto station = line.LoggedIn();
  line.FailFirmwareThrice();
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::FlashFailed);  // 100000 issued to chip 1
  EXPECT_EQ(station->serial(), 100000);                             // stays, for that unit

  line.NextUnit(0x02);
  line.server->requests.clear();
  line.ui.serials.clear();
  const auto second = station->OnBurn();
  EXPECT_EQ(second.outcome, BurnOutcome::Verified);
  EXPECT_EQ(second.serial, 100001);
  EXPECT_NE(std::find(line.ui.log.begin(), line.ui.log.end(),
                      std::string("序列号100000已分配给芯片") + kChip1 + "，改用100001"),
            line.ui.log.end());
  ASSERT_FALSE(line.server->requests.empty());
  EXPECT_EQ(line.server->requests.front(), std::string("encode ") + kChip2 + " 100001");
  EXPECT_EQ(line.ui.serials.front(), 100001);  // the edit shows the serial the unit took
  EXPECT_EQ(station->serial(), 100002);

  // Rework of the first unit, typed: its own serial is its own.
  line.NextUnit(0x01);
  station->SetSerial(100000);
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);

  // Typed onto another chip: refused before the server is asked, nothing flashed.
  line.NextUnit(0x03);
  station->SetSerial(100001);
  line.server->requests.clear();
  line.ui.boxes.clear();
  const auto typed = station->OnBurn();
  EXPECT_EQ(typed.outcome, BurnOutcome::Refused);
  ASSERT_EQ(line.ui.boxes.size(), 1u);
  EXPECT_EQ(line.ui.boxes[0].text, std::string("序列号100001已分配给芯片") + kChip2 + "，请使用100002");
  EXPECT_TRUE(line.server->requests.empty());
  EXPECT_TRUE(line.device->memory.empty());

  EXPECT_EQ(line.Rows(), std::string("100000|") + kChip1 + "|1|0|flash-failed\n" +  //
                             "100001|" + kChip2 + "|1|1|verified\n" +               //
                             "100000|" + kChip1 + "|1|1|verified\n" +               //
                             "100001|0323456789ABCDEF0000|0|0|refused\n");
}

// The end of the range: a unit moved on from a serial bound elsewhere never leaves the range
// (999999 bound to a failed unit, the next chip would take 1000000, "100000" in six digits:
// another unit's identity), the next press after 999999 says the range is used up, and a serial
// outside the range in the record is not counted from.
TEST(UnitIdentity, NoSerialPastTheEndOfTheRange) {
  IdentityLine line;
  auto station = line.LoggedIn();
  station->SetSerial(999998);
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  line.NextUnit(0x02);
  line.FailFirmwareThrice();
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::FlashFailed);  // 999999 issued to chip 2

  const auto usedUp = [&](std::uint8_t chip) {
    line.NextUnit(chip);
    line.loader->script.clear();
    line.server->requests.clear();
    line.ui.boxes.clear();
    const auto report = station->OnBurn();
    EXPECT_NE(report.outcome, BurnOutcome::Verified);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->code, station::FailureCode::SerialsUsedUp);
    ASSERT_EQ(line.ui.boxes.size(), 1u);
    EXPECT_EQ(line.ui.boxes[0].text, "序列号已用完(999999)");
    for (const auto& request : line.server->requests) EXPECT_EQ(request.rfind("encode", 0), std::string::npos) << request;
    EXPECT_TRUE(line.device->memory.empty());
  };
  usedUp(0x03);
  // Chip 2 reworked, its serial typed, takes its own 999999; after it nothing is left.
  line.NextUnit(0x02);
  line.loader->script.clear();
  station->SetSerial(999999);
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  usedUp(0x04);

  // A station started on a record holding a serial outside the range counts from the range.
  station.reset();
  Sqlite3(line.recordFile(), "UPDATE burns SET serial = 2147483647 WHERE serial = 999998");
  auto restarted = line.Station();
  restarted->OnStart();
  EXPECT_EQ(restarted->serial(), 1000000);
  (void)restarted->OnLogin();
  restarted->SelectModel(0);
  station = std::move(restarted);
  usedUp(0x05);
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT count(*) FROM burns WHERE serial > 999999 AND serial <> 2147483647"), "0\n");
}

// An image after the ID image fails for good: the unit carries its serial, the verdict is
// failed, and the next chip gets another serial.
TEST(UnitIdentity, AnImageAfterTheIdFailingForGoodLeavesTheSerialWithItsUnit) {
  IdentityLine line;
  auto station = line.LoggedIn();
  ASSERT_TRUE(station->ImportParameters(line.folder.dir() + "Q57parameters.txt").written());
  station->SetBurnParameters(true);
  line.loader->script["/dst_q58_parameters.hex"] = {loader::AttemptResult::LogError, loader::AttemptResult::LogError,
                                                     loader::AttemptResult::LogError};
  const auto failed = station->OnBurn();
  EXPECT_EQ(failed.outcome, BurnOutcome::FlashFailed);
  EXPECT_EQ(line.Rows(), std::string("100000|") + kChip1 + "|1|1|flash-failed\n");

  line.NextUnit(0x02);
  const auto next = station->OnBurn();
  EXPECT_EQ(next.outcome, BurnOutcome::Verified);
  EXPECT_EQ(next.serial, 100001);
  const auto check = record::Open(line.recordFile().string());
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check.value->Check().value.noDuplicates());
}

// What the record holds while the loader runs: a unit killed now leaves a row that names its chip,
// its serial and its encoded ID, and the next start keeps the serial bound.
TEST(UnitIdentity, TheRecordKnowsTheBindingBeforeTheUnitDoes) {
  IdentityLine line;
  std::vector<std::string> seen;
  line.loader->afterPass = [&](const std::string& hex, FakeDevice&) {
    seen.push_back(hex.substr(hex.rfind('/') + 1) + " " +
                   Sqlite3(line.recordFile(), "SELECT serial, chip_id, encoded_id, outcome FROM burns"));
  };
  {
    auto station = line.LoggedIn();
    ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::string("Q58A.hex 100000|") + kChip1 + "|A1B2C3D4E5F6|in-progress\n");

  // A burn cut off after its ID was issued (as a killed station leaves it) and one before.
  auto opened = record::Open(line.recordFile().string());
  ASSERT_TRUE(opened.ok());
  for (const auto& [serial, encoded] : {std::pair{100001, "0A0B0C0D0E0F"}, std::pair{100002, ""}}) {
    record::BurnRow row;
    row.uuid = record::NewUuid();
    row.startedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    row.station = record::StationName(line.folder.dir());
    row.serial = serial;
    ASSERT_TRUE(opened.value->BeginBurn(row).ok());
    ASSERT_TRUE(opened.value->NoteIdentity(row.uuid, "0923456789ABCDEF0000", serial, encoded).ok());
  }
  opened.value.reset();
  auto restarted = line.Station();
  restarted->OnStart();
  EXPECT_EQ(restarted->serial(), 100002);  // 100001 stays bound to the killed unit's chip
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT count(*) FROM burns WHERE outcome = 'interrupted'"), "2\n");
}

// A station killed while it waited for the encoded ID leaves its request written down: the next
// start does not offer that serial again (the server may have issued it), and the chip it was
// asked for takes it back.
TEST(UnitIdentity, ASerialAskedForIsHeldForItsChipAfterACrash) {
  IdentityLine line;
  {
    auto station = line.LoggedIn();
    ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);  // 100000
  }
  {
    auto opened = record::Open(line.recordFile().string());
    ASSERT_TRUE(opened.ok());
    record::BurnRow row;
    row.uuid = record::NewUuid();
    row.startedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    row.station = record::StationName(line.folder.dir());
    row.serial = 100001;
    ASSERT_TRUE(opened.value->BeginBurn(row).ok());
    ASSERT_TRUE(opened.value->NoteIdentity(row.uuid, kChip2, 100001, "").ok());
    ASSERT_TRUE(opened.value->NoteIdRequest(row.uuid, true).ok());
  }
  auto restarted = line.LoggedIn();
  EXPECT_EQ(restarted->serial(), 100002);
  line.NextUnit(0x02);
  line.server->requests.clear();
  const auto report = restarted->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::Verified);
  EXPECT_EQ(report.serial, 100001);
  ASSERT_FALSE(line.server->requests.empty());
  EXPECT_EQ(line.server->requests.front(), std::string("encode ") + kChip2 + " 100001");
}

// Another program holds the record locked during a burn: the rows go to the journal, the
// operator is told once, the verdict says what the unit holds, the next burn waits for the
// journal, and nothing is counted twice once the record is back.
TEST(UnitIdentity, ARecordThatFailsDuringABurnKeepsItInTheJournal) {
  IdentityLine line;
  line.settings.recordWait = std::chrono::milliseconds(1000);  // the test holds the record locked
  auto station = line.LoggedIn();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(line.recordFile().c_str(), &other), SQLITE_OK);
  bool locked = false;
  line.probe->onSession = [&] {
    if (!locked) locked = sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  const auto first = station->OnBurn();
  ASSERT_TRUE(locked);
  EXPECT_EQ(first.outcome, BurnOutcome::Verified);
  ASSERT_EQ(line.ui.boxes.size(), 1u);
  EXPECT_EQ(line.ui.boxes[0].text.rfind("生产记录无法写入:" + line.recordFile().string() + " ", 0), 0u)
      << line.ui.boxes[0].text;
  EXPECT_EQ(Sqlite3(line.journalFile(), "SELECT serial, chip_id, serial_used, outcome FROM burns"),
            std::string("100000|") + kChip1 + "|1|verified\n");

  // Still locked: the next burn does not start.
  line.NextUnit(0x02);
  line.probe->onSession = nullptr;
  line.ui.boxes.clear();
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::NotStarted);
  ASSERT_EQ(line.ui.boxes.size(), 1u);
  EXPECT_NE(line.ui.boxes[0].text.find("pelmo-records-pending.sqlite"), std::string::npos) << line.ui.boxes[0].text;

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  EXPECT_FALSE(std::filesystem::exists(line.journalFile()));
  EXPECT_EQ(line.Rows(), std::string("100000|") + kChip1 + "|1|1|verified\n" + "100001|" + kChip2 +
                             "|1|1|verified\n");
}

// A burn the record saw begin and the journal saw end (the record was locked until the station
// ended) is completed at the next start with what the journal holds, before the start marks the
// station's unfinished burns interrupted: the verified unit stays verified.
TEST(UnitIdentity, AJournalledBurnIsCompletedBeforeUnfinishedOnesAreMarked) {
  IdentityLine line;
  line.settings.recordWait = std::chrono::milliseconds(1000);  // the test holds the record locked
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(line.recordFile().c_str(), &other), SQLITE_OK);
  {
    auto station = line.LoggedIn();
    line.probe->onSession = [&] { sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr); };
    ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_EQ(Sqlite3(line.recordFile(), "SELECT outcome FROM burns"), "in-progress\n");
  ASSERT_EQ(Sqlite3(line.journalFile(), "SELECT outcome FROM burns"), "verified\n");

  line.probe->onSession = nullptr;
  auto restarted = line.Station();
  restarted->OnStart();
  EXPECT_EQ(line.Rows(), std::string("100000|") + kChip1 + "|1|1|verified\n");
  EXPECT_FALSE(std::filesystem::exists(line.journalFile()));
  EXPECT_EQ(restarted->serial(), 100001);
}

// The journal lost after it took a verified unit (deleted, emptied by a full disk, overwritten,
// or readable but short of it): the next start and every press say so and name the unit, nothing
// is marked interrupted in silence, and once an engineer accepts the loss the record holds the
// unit's serial, chip and encoded ID from the note, so the serial stays bound.
TEST(UnitIdentity, AJournalLostIsFoundAndNamesItsUnits) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> lose;
  } cases[] = {
      {"deleted", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
      {"emptied", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 0); }},
      {"overwritten", [](const std::filesystem::path& f) { WriteFile(f, std::string(8192, 'x')); }},
      // A journal that opens and reads well but lacks the burn its note names.
      {"short of its unit", [](const std::filesystem::path& f) { (void)Sqlite3(f, "DELETE FROM burns"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityLine line;
    // The record is locked until the burn has ended: each write gives up after this deadline.
    line.settings.recordWait = std::chrono::milliseconds(1000);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(line.recordFile().c_str(), &other), SQLITE_OK);
    std::string encoded;
    {
      auto station = line.LoggedIn();
      line.probe->onSession = [&] { sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr); };
      const auto report = station->OnBurn();
      ASSERT_EQ(report.outcome, BurnOutcome::Verified);
      encoded = report.encodedId;
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(line.journalFile().string() + suffix);
    c.lose(line.journalFile());

    line.probe->onSession = nullptr;
    line.ui.boxes.clear();
    auto restarted = line.Station();
    restarted->OnStart();
    const std::string lost = "生产记录日志文件丢失或损坏:" + line.journalFile().string() + " " + kChip1 + " 100000 " + encoded;
    ASSERT_EQ(line.ui.boxes.size(), 1u);
    EXPECT_EQ(line.ui.boxes[0].text, lost);
    EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT outcome FROM burns"), "in-progress\n");  // not marked in silence
    (void)restarted->OnLogin();
    restarted->SelectModel(0);
    line.NextUnit(0x02);
    line.ui.boxes.clear();
    EXPECT_EQ(restarted->OnBurn().outcome, BurnOutcome::NotStarted);
    ASSERT_EQ(line.ui.boxes.size(), 1u);
    EXPECT_EQ(line.ui.boxes[0].text, lost);
    EXPECT_TRUE(line.device->memory.empty());

    // The engineer accepts the loss: the unit's facts come from the note.
    const auto target = record::Open(line.recordFile().string());
    ASSERT_TRUE(target.ok());
    const auto accepted = station::Journal(line.journalFile().string()).AcceptLoss(*target.value, record::StationName(line.folder.dir()));
    EXPECT_TRUE(accepted.error.empty()) << accepted.error;
    EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT serial, chip_id, encoded_id, outcome, failure_code FROM burns"),
              std::string("100000|") + kChip1 + "|" + encoded + "|interrupted|journal-lost\n");
    const auto next = restarted->OnBurn();
    EXPECT_EQ(next.outcome, BurnOutcome::Verified);
    EXPECT_EQ(next.serial, 100001);
  }
}

// A journal that a full disk left at 0 bytes before it took any unit (its note names none) holds
// nothing that could be lost: the next press burns, and the empty file goes. (Once stuck: every
// press was refused until an engineer moved the file aside.)
TEST(UnitIdentity, AnEmptyJournalThatNamesNoUnitDoesNotStopTheLine) {
  IdentityLine line;
  auto station = line.LoggedIn();
  WriteFile(line.journalFile(), "");
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  EXPECT_FALSE(std::filesystem::exists(line.journalFile()));
}

// Neither the record nor the journal can take the request for the encoded ID: the server is not
// asked, nothing is flashed, the operator is told why, and the serial goes to the next unit.
TEST(UnitIdentity, ARequestNoOneCanWriteDownIsNeverSent) {
  IdentityLine line;
  line.settings.recordWait = std::chrono::milliseconds(1000);  // the test holds the record locked
  auto station = line.LoggedIn();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(line.recordFile().c_str(), &other), SQLITE_OK);
  line.probe->onSession = [&] {
    std::filesystem::create_directory(line.journalFile());  // the journal cannot be made either
    sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  };
  const auto report = station->OnBurn();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(report.outcome, BurnOutcome::IdFailed);
  ASSERT_TRUE(report.failure);
  EXPECT_EQ(report.failure->code, pelmo::station::FailureCode::RecordUnavailable);
  for (const auto& request : line.server->requests) EXPECT_EQ(request.rfind("encode", 0), std::string::npos) << request;
  EXPECT_TRUE(line.loader->jobs.empty());
  EXPECT_TRUE(line.device->memory.empty());
  ASSERT_FALSE(line.ui.boxes.empty());
  EXPECT_EQ(line.ui.boxes[0].text.rfind("生产记录无法写入:" + line.recordFile().string() + " ", 0), 0u) << line.ui.boxes[0].text;
  EXPECT_EQ(station->serial(), 100000);
}

// The record and the journal both stop taking writes once the ID image is on the unit (the disk
// full): the verdict stands, a box names the unit's chip, serial and encoded ID so that they can
// be written down, the next press is refused with that box while nothing can take them, and once
// the record can, the press writes them before it burns.
TEST(UnitIdentity, AUnitNothingCanWriteDownIsNamedKeptAndWrittenFirst) {
  IdentityLine line;
  line.settings.recordWait = std::chrono::milliseconds(300);
  auto station = line.LoggedIn();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(line.recordFile().c_str(), &other), SQLITE_OK);
  line.loader->afterPass = [&](const std::string& hex, FakeDevice&) {
    if (!hex.ends_with("/dst_foo.hex")) return;
    std::filesystem::create_directory(line.journalFile());  // the journal cannot be made either
    sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  };
  const auto report = station->OnBurn();
  line.loader->afterPass = nullptr;
  EXPECT_EQ(report.outcome, BurnOutcome::Verified);
  const std::string named = std::string("此设备的记录无法保存，请记下:") + kChip1 + " 100000 " + report.encodedId;
  const auto shows = [&line](const std::string& text) {
    return std::any_of(line.ui.boxes.begin(), line.ui.boxes.end(), [&](const auto& b) { return b.text == text; });
  };
  EXPECT_TRUE(shows(named));

  line.NextUnit(0x02);
  line.ui.boxes.clear();
  line.server->requests.clear();
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::NotStarted);
  EXPECT_TRUE(shows(named));
  EXPECT_TRUE(line.server->requests.empty());
  EXPECT_TRUE(line.device->memory.empty());

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  std::filesystem::remove(line.journalFile());
  const auto next = station->OnBurn();
  EXPECT_EQ(next.outcome, BurnOutcome::Verified);
  EXPECT_EQ(next.serial, 100001);
  EXPECT_EQ(line.Rows(), std::string("100000|") + kChip1 + "|1|1|verified\n" + "100001|" + kChip2 +
                             "|1|1|verified\n");
}

// A row planted in the journal (here a serial no unit can carry, which once became the number
// counted from) passes the checks of an import before it is sent: listed at the start, kept in
// the journal, never in the record, and the serials go on inside the range.
TEST(UnitIdentity, AJournalRowAnImportWouldRefuseIsListedKeptAndNeverSent) {
  IdentityLine line;
  line.settings.recordWait = std::chrono::milliseconds(300);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(line.recordFile().c_str(), &other), SQLITE_OK);
  {
    auto station = line.LoggedIn();
    line.probe->onSession = [&] { sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr); };
    ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  line.probe->onSession = nullptr;
  const std::string uuid = Sqlite3(line.journalFile(), "SELECT uuid FROM burns");
  ASSERT_FALSE(uuid.empty());
  Sqlite3(line.journalFile(), "UPDATE burns SET serial = 2147483647");

  line.ui.log.clear();
  auto restarted = line.LoggedIn();
  const std::string listed = "生产记录日志中的记录未发送:" + uuid.substr(0, uuid.size() - 1) + " ";
  EXPECT_TRUE(std::any_of(line.ui.log.begin(), line.ui.log.end(), [&](const std::string& l) { return l.starts_with(listed); }))
      << "no line \"" << listed << "...\"";
  line.NextUnit(0x02);
  const auto next = restarted->OnBurn();
  EXPECT_EQ(next.outcome, BurnOutcome::Verified);
  EXPECT_GE(next.serial, 100000);
  EXPECT_LE(next.serial, 999999);
  EXPECT_EQ(Sqlite3(line.journalFile(), "SELECT serial FROM burns"), "2147483647\n");
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT count(*) FROM burns WHERE serial NOT BETWEEN 100000 AND 999999"), "0\n");
  EXPECT_EQ(restarted->serial(), next.serial + 1);
}

// Two stations (two folders, one process each in the field) that share one record file burn at
// once. The server, like the line's, issues a serial to one chip only and answers E13 to any
// other: every unit verifies, no serial is asked for two chips, and the record binds each serial
// to one chip. (Once both took 100000, and only the server's E13 stopped the second.)
TEST(UnitIdentity, TwoStationsOnOneRecordFileNeverAskForOneSerialTwice) {
  TempDir shared{"pelmo-shared-record"};
  const std::string file = shared.dir() + "pelmo-records.sqlite";
  std::mutex ledgerTurn;
  std::map<std::string, std::string> chipOfSerial;
  int refusals = 0;
  const auto ledger = [&](const std::string& mac, const std::string& serial) {
    const std::lock_guard lock(ledgerTurn);
    const auto [at, issued] = chipOfSerial.emplace(serial, mac);
    if (!issued && at->second != mac) {
      ++refusals;
      return FakeServer::Ok("E13");
    }
    return FakeServer::Ok("A1B2C3" + serial);
  };
  constexpr int kUnits = 10;
  std::array<IdentityLine, 2> lines;
  std::array<std::unique_ptr<station::Station>, 2> stations;
  for (std::size_t s = 0; s < lines.size(); ++s) {
    lines[s].settings.recordPath = file;
    lines[s].server->encodedId = ledger;
    stations[s] = lines[s].LoggedIn();
  }
  std::array<std::vector<BurnOutcome>, 2> outcomes;
  {
    std::vector<std::jthread> running;
    for (std::size_t s = 0; s < lines.size(); ++s) {
      running.emplace_back([&, s] {
        for (int u = 0; u < kUnits; ++u) {
          lines[s].NextUnit(static_cast<std::uint8_t>(s + 1));
          lines[s].device->chipId[1] = static_cast<std::uint8_t>(u);
          outcomes[s].push_back(stations[s]->OnBurn().outcome);
        }
      });
    }
  }
  for (std::size_t s = 0; s < lines.size(); ++s) {
    EXPECT_EQ(outcomes[s], std::vector<BurnOutcome>(kUnits, BurnOutcome::Verified)) << "station " << s + 1;
  }
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(Sqlite3(file, "SELECT count(DISTINCT serial), count(DISTINCT chip_id) FROM burns WHERE outcome = 'verified'"),
            std::to_string(2 * kUnits) + "|" + std::to_string(2 * kUnits) + "\n");
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM (SELECT serial FROM burns WHERE chip_id <> '' AND (encoded_id <> '' OR "
                          "id_requested = 1) GROUP BY serial HAVING count(DISTINCT chip_id) > 1)"),
            "0\n");
}

// One chip on the probes of two stations that share a record (a file, or the line's database):
// while the first burns it (its loader held) the second, with a serial of its own typed, is
// refused before the server is asked, naming the first station and its lane, as long as that
// station beats. A station whose heartbeat has grown old died mid-burn: its chip is free.
template <typename Backend>
class ChipOnAnotherStation : public testing::Test {};
TYPED_TEST_SUITE(ChipOnAnotherStation, Backends, BackendName);

TYPED_TEST(ChipOnAnotherStation, IsRefusedWhileThatStationBeats) {
  struct Case {
    const char* what;
    std::chrono::milliseconds firstBeatAge;
    bool refused;
  };
  using namespace std::chrono_literals;
  for (const Case& c : {Case{"first station beats", 5s, true},
                        Case{"heartbeat just fresh", station::kRunningWithin - 20s, true},
                        Case{"first station stopped beating", station::kRunningWithin + 20s, false}}) {
    SCOPED_TRACE(c.what);
    TypeParam backend;
    ASSERT_FALSE(backend.location().empty()) << "no test database";
    std::array<IdentityLine, 2> lines;
    std::array<std::unique_ptr<station::Station>, 2> stations;
    std::vector<std::unique_ptr<station::HeartbeatWriter>> beats;
    const std::array<std::string, 2> names{"工位A", "工位B"};
    for (std::size_t s = 0; s < lines.size(); ++s) {
      if (record::IsDatabaseUrl(backend.location())) lines[s].settings.recordUrl = backend.location();
      else lines[s].settings.recordPath = backend.location();
      stations[s] = lines[s].LoggedIn();
      station::HeartbeatOptions beat;
      beat.recordLocation = backend.location();
      beat.beat.station = record::StationName(lines[s].folder.dir());
      beat.beat.name = names[s];
      beat.beat.laneNames = {""};
      const auto age = s == 0 ? c.firstBeatAge : 0ms;
      beat.now = [age] { return std::chrono::system_clock::now() - age; };
      beats.push_back(std::make_unique<station::HeartbeatWriter>(beat));
    }
    for (const auto& beat : beats) ASSERT_TRUE(WaitUntil([&] { return beat->written() > 0; }, 10s)) << beat->lastError();

    stations[1]->SetSerial(100005);
    std::optional<station::BurnReport> second;
    lines[0].loader->afterPass = [&](const std::string& hex, FakeDevice&) {
      if (second || !hex.ends_with("/Q58A.hex")) return;
      EXPECT_EQ(backend.Sql("SELECT station, chip_id FROM burns WHERE outcome = 'in-progress'"),
                record::StationName(lines[0].folder.dir()) + "|" + kChip1 + "\n");
      second = stations[1]->OnBurn();
    };
    EXPECT_EQ(stations[0]->OnBurn().outcome, BurnOutcome::Verified);
    ASSERT_TRUE(second);
    const auto requests = lines[1].server->requests;
    const bool asked = std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.starts_with("encode"); });
    const std::string busy = std::string("芯片") + kChip1 + "正在工作站工位A的通道1烧录";
    if (c.refused) {
      EXPECT_EQ(second->outcome, BurnOutcome::Refused);
      ASSERT_TRUE(second->failure);
      EXPECT_EQ(second->failure->code, station::FailureCode::ChipBusy);
      EXPECT_NE(std::find(lines[1].ui.log.begin(), lines[1].ui.log.end(), busy), lines[1].ui.log.end());
      EXPECT_EQ(station::Render(station::DescribeBurn(*second).lines.at(0)), busy);
      EXPECT_FALSE(asked);
      EXPECT_TRUE(lines[1].device->memory.empty());
      EXPECT_EQ(backend.Sql("SELECT serial, outcome, failure_code FROM burns ORDER BY id"),
                "100000|verified|\n100005|refused|chip-busy\n");
    } else {
      EXPECT_EQ(second->outcome, BurnOutcome::Verified);
      EXPECT_TRUE(asked);
      EXPECT_EQ(std::find(lines[1].ui.log.begin(), lines[1].ui.log.end(), busy), lines[1].ui.log.end());
      EXPECT_EQ(backend.Sql("SELECT serial, outcome, failure_code FROM burns ORDER BY id"),
                "100000|verified|\n100005|verified|\n");
    }
  }
}

// A unit swapped for another after its last image: not verified, both chips named, the serial
// stays with the first chip; also where the images are not read back.
class ChipAtTheEnd : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(UnitIdentity, ChipAtTheEnd, testing::Values(true, false),
                         [](const auto& p) { return p.param ? "ImagesReadBack" : "ImagesNotReadBack"; });

TEST_P(ChipAtTheEnd, MustBeTheChipAtTheStart) {
  IdentityLine line;
  line.settings.verifyImages = GetParam();
  auto station = line.LoggedIn();
  line.loader->afterPass = [](const std::string& hex, FakeDevice& d) {
    if (hex.ends_with("/dst_foo.hex")) d.chipId[0] = 0x02;
  };
  const auto report = station->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::NotVerified);
  ASSERT_TRUE(report.failure);
  EXPECT_EQ(report.failure->code, pelmo::station::FailureCode::ChipChanged);
  const auto changed = std::find(line.ui.log.begin(), line.ui.log.end(), std::string("芯片ID不一致:") + kChip1 + " " + kChip2);
  ASSERT_NE(changed, line.ui.log.end());
  EXPECT_EQ((changed + 1)->rfind("验证烧录的hex:疑似未烧录", 0), 0u);
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT chip_id, serial, failure_code, instr(failure_reason, '" +
                                           std::string(kChip2) + "') > 0 FROM burns"),
            std::string(kChip1) + "|100000|chip-changed|1\n");
}

// A unit swapped for another only while the ID image is flashed, and swapped back: the chip is
// read between the images, so the other unit never takes this unit's ID. The ID image is not
// flashed; the serial waits for the unit it was issued to.
TEST(UnitIdentity, AUnitSwappedOnlyForTheIdImageIsFound) {
  IdentityLine line;
  auto station = line.LoggedIn();
  line.loader->afterPass = [](const std::string& hex, FakeDevice& d) {
    if (hex.ends_with("/Q58A.hex")) d.chipId[0] = 0x02;     // B on the fixture while the ID goes out
    if (hex.ends_with("/dst_foo.hex")) d.chipId[0] = 0x01;  // and A back before the read-back
  };
  const auto report = station->OnBurn();
  EXPECT_EQ(report.outcome, BurnOutcome::FlashFailed);
  ASSERT_TRUE(report.failure);
  EXPECT_EQ(report.failure->code, pelmo::station::FailureCode::ChipChanged);
  for (const auto& job : line.loader->jobs) EXPECT_FALSE(job.hexPath.ends_with("/dst_foo.hex")) << job.hexPath;
  EXPECT_NE(std::find(line.ui.log.begin(), line.ui.log.end(), std::string("芯片ID不一致:") + kChip1 + " " + kChip2),
            line.ui.log.end());
  EXPECT_EQ(Sqlite3(line.recordFile(), "SELECT chip_id, serial, serial_used, outcome, failure_code FROM burns"),
            std::string(kChip1) + "|100000|0|flash-failed|chip-changed\n");
  EXPECT_EQ(station->serial(), 100000);  // kept for chip A's next press
}

}  // namespace
}  // namespace pelmo::test
