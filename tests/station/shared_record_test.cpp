// A station on the line's shared record (PostgreSQL, started by the test): the database going
// away in the middle of a burn loses nothing and writes nothing twice.
#include <filesystem>

#include <gtest/gtest.h>

#include "record/record.h"
#include "tests/record/record_fixture.h"
#include "tests/station/fake_station.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;

TEST(SharedRecordStation, DatabaseGoneDuringABurnKeepsItLocallyRefusesTheNextAndSendsItOnce) {
  PgBackend db;
  PgServer* server = RequirePgServer();
  ASSERT_TRUE(server && !db.url.empty());

  FakeLine line;
  station::StationOptions options;
  options.exeDir = line.folder.dir();
  options.settings.recordUrl = db.url;
  options.settings.timing.formConnect = std::chrono::milliseconds(1000);
  options.probe = line.probe;
  options.loader = line.loader;
  options.server = line.server;
  options.pause = [](std::chrono::milliseconds) {};
  station::Station station(options, line.ui);
  station.OnStart();
  (void)station.OnLogin();
  station.SelectModel(0);
  const std::string pending = station.PendingPath();

  ASSERT_EQ(station.OnBurn().outcome, BurnOutcome::Verified);  // 100000, in the shared record

  // The database stops while the firmware is flashed: the flash and the rest of the burn go on.
  line.device->chipId[0] = 0x02;
  line.loader->afterPass = [&](const std::string& hex, FakeDevice&) {
    if (hex.ends_with("/Q58A.hex") && server->running()) server->Stop();
  };
  EXPECT_EQ(station.OnBurn().outcome, BurnOutcome::Verified);  // 100001
  line.loader->afterPass = nullptr;
  ASSERT_TRUE(std::filesystem::exists(pending));
  EXPECT_EQ(Sqlite3(pending, "SELECT serial, outcome, serial_used, chip_id FROM burns"),
            "100001|verified|1|0223456789ABCDEF0000\n");
  EXPECT_EQ(Sqlite3(pending, "SELECT image FROM attempts ORDER BY id"), "Q58A.hex\ndst_foo.hex\n");

  // Until the kept rows are sent, no burn starts.
  line.device->chipId[0] = 0x03;
  const auto refused = station.OnBurn();
  EXPECT_NE(refused.outcome, BurnOutcome::Verified);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, "record-unavailable");
  EXPECT_TRUE(std::filesystem::exists(pending));

  // The database is back: the next press sends them, then burns.
  ASSERT_TRUE(server->Start()) << server->error();
  EXPECT_EQ(station.OnBurn().outcome, BurnOutcome::Verified);  // 100002
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(Psql(db.url, "SELECT serial, outcome, serial_used, chip_id FROM burns ORDER BY serial"),
            "100000|verified|1|0123456789ABCDEF0000\n"
            "100001|verified|1|0223456789ABCDEF0000\n"
            "100002|verified|1|0323456789ABCDEF0000\n");
  EXPECT_EQ(Psql(db.url, "SELECT count(*), count(DISTINCT (burn_uuid, image, attempt)) FROM attempts"), "6|6\n");

  // A station started afresh proposes the next serial of the line.
  station::Station again(options, line.ui);
  again.OnStart();
  EXPECT_EQ(again.serial(), 100003);
}

}  // namespace
}  // namespace pelmo::test
