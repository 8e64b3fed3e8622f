// A station on the line's shared record (PostgreSQL, started by the test): the database going
// away in the middle of a burn loses nothing and writes nothing twice.
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "record/record.h"
#include "tests/record/record_fixture.h"
#include "tests/station/fake_station.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;

// Station options over a fake line, on the shared record at `url`.
station::StationOptions SharedOptions(FakeLine& line, const std::string& url) {
  station::StationOptions options;
  options.exeDir = line.folder.dir();
  options.settings.recordUrl = url;
  options.probe = line.probe;
  options.loader = line.loader;
  options.server = line.server;
  options.pause = [](std::chrono::milliseconds) {};
  return options;
}

TEST(SharedRecordStation, DatabaseGoneDuringABurnKeepsItLocallyRefusesTheNextAndSendsItOnce) {
  PgBackend db;
  PgServer* server = RequirePgServer();
  ASSERT_TRUE(server && !db.url.empty());

  FakeLine line;
  const auto options = SharedOptions(line, db.url);
  station::Station station(options, line.ui);
  station.OnStart();
  (void)station.OnLogin();
  station.SelectModel(0);
  const std::string pending = station.record().pendingPath();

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
  EXPECT_EQ(refused.failure->code, pelmo::station::FailureCode::RecordUnavailable);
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

TEST(SharedRecordStation, APressWaitsForTheRecordToComeBackAndFailsAsBeforeAfterTheRetryTime) {
  PgBackend db;
  PgServer* server = RequirePgServer();
  ASSERT_TRUE(server && !db.url.empty());
  // Every line the press showed, also those a burn's start cleared from the log list since.
  struct KeepingUi : RecordingUi {
    std::vector<std::string> shown;
    void AppendLog(const std::string& line) override {
      shown.push_back(line);
      RecordingUi::AppendLog(line);
    }
  } ui;
  const auto waitLines = [](std::vector<std::string>& log) {
    std::vector<std::string> lines;
    for (const auto& l : std::exchange(log, {})) {
      if (l.starts_with("生产记录连接中断，正在重连...")) lines.push_back(l);
    }
    return lines;
  };
  const std::vector<std::string> waitedThree = {"生产记录连接中断，正在重连...0秒", "生产记录连接中断，正在重连...1秒",
                                                "生产记录连接中断，正在重连...2秒"};

  FakeLine line;
  auto options = SharedOptions(line, db.url);
  options.settings.recordReconnect = std::chrono::milliseconds(3000);
  int pauses = 0;
  bool restartAtSecond = true;
  // The server comes back during the press's second pause (a standby promoted, a restart).
  options.pause = [&](std::chrono::milliseconds) {
    if (++pauses == 2 && restartAtSecond) {
      ASSERT_TRUE(server->Start()) << server->error();
    }
  };
  station::Station station(options, ui);
  station.OnStart();
  (void)station.OnLogin();
  station.SelectModel(0);
  ASSERT_EQ(station.OnBurn().outcome, BurnOutcome::Verified);  // 100000

  ASSERT_TRUE(server->Stop());
  ui.shown.clear();
  line.device->chipId[0] = 0x02;
  const auto waited = station.OnBurn();
  EXPECT_EQ(waited.outcome, BurnOutcome::Verified);
  EXPECT_EQ(waited.serial, 100001);
  EXPECT_EQ(waitLines(ui.shown), std::vector<std::string>(waitedThree.begin(), waitedThree.begin() + 2));
  EXPECT_FALSE(std::filesystem::exists(station.record().pendingPath()));

  // The server stays away: after the retry time the press fails as it did before any waiting.
  ASSERT_TRUE(server->Stop());
  restartAtSecond = false;
  pauses = 0;
  line.device->chipId[0] = 0x03;
  const auto refused = station.OnBurn();
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, pelmo::station::FailureCode::RecordUnavailable);
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(waitLines(ui.shown), waitedThree);
  ASSERT_TRUE(server->Start()) << server->error();
  EXPECT_EQ(Psql(db.url, "SELECT serial, outcome, chip_id FROM burns ORDER BY serial"),
            "100000|verified|0123456789ABCDEF0000\n100001|verified|0223456789ABCDEF0000\n");
}

// A primary whose synchronous standby stops during a burn: each commit waits for the standby
// until record.wait_ms, is cancelled and stays on the primary alone. The burn is not taken for
// written: it goes to the journal too, the operator is told, the next press waits for a
// confirmed write and is refused without one; with the standby back, everything reaches the record.
TEST(SharedRecordStation, AStandbyThatStopsConfirmingKeepsTheBurnInTheJournalAndHoldsTheNextPress) {
  PgServer primary(PgServer::Config{.settings = "-c synchronous_commit=on -c synchronous_standby_names=standby1"});
  ASSERT_TRUE(primary.running()) << primary.error();
  PgServer standby(PgServer::Config{.standbyOf = &primary});
  ASSERT_TRUE(standby.running()) << standby.error();
  const std::string url = primary.NewDatabase();
  ASSERT_FALSE(url.empty()) << primary.error();
  for (int i = 0; i < 300 && Psql(url, "SELECT sync_state FROM pg_stat_replication") != "sync\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Psql(url, "SELECT sync_state FROM pg_stat_replication"), "sync\n");

  FakeLine line;
  auto options = SharedOptions(line, url);
  options.settings.recordWait = std::chrono::milliseconds(1500);
  options.settings.recordReconnect = std::chrono::milliseconds(2000);
  station::Station station(options, line.ui);
  station.OnStart();
  (void)station.OnLogin();
  station.SelectModel(0);
  const std::string pending = station.record().pendingPath();
  ASSERT_EQ(station.OnBurn().outcome, BurnOutcome::Verified);  // 100000, confirmed

  // The standby stops once the firmware is on the unit: the burn's next commit is not confirmed.
  line.device->chipId[0] = 0x02;
  line.loader->afterPass = [&](const std::string& hex, FakeDevice&) {
    if (hex.ends_with("/Q58A.hex") && standby.running()) standby.Stop();
  };
  const auto kept = station.OnBurn();
  line.loader->afterPass = nullptr;
  EXPECT_EQ(kept.outcome, BurnOutcome::Verified);
  const auto told = [&] {
    for (const auto& box : line.ui.boxes) {
      if (box.text.starts_with("生产记录备用服务器未确认:")) return true;
    }
    return false;
  };
  EXPECT_TRUE(told()) << "the operator was not told";
  EXPECT_EQ(Sqlite3(pending, "SELECT serial, outcome, serial_used, chip_id FROM burns"),
            "100001|verified|1|0223456789ABCDEF0000\n");
  EXPECT_EQ(Sqlite3(pending, "SELECT image FROM attempts ORDER BY id"), "Q58A.hex\ndst_foo.hex\n");

  // The standby is still away: the next press waits for a confirmed write, then is refused.
  line.ui.boxes.clear();
  line.device->chipId[0] = 0x03;
  const auto refused = station.OnBurn();
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, pelmo::station::FailureCode::RecordUnavailable);
  EXPECT_TRUE(told()) << "the refusal did not say why";
  EXPECT_TRUE(std::filesystem::exists(pending));
  EXPECT_EQ(line.device->chipId[0], 0x03);
  EXPECT_EQ(Psql(url, "SELECT count(*) FROM burns WHERE chip_id LIKE '03%'"), "0\n");

  // The standby is back: the press sends the journal and burns.
  ASSERT_TRUE(standby.Start()) << standby.error();
  for (int i = 0; i < 300 && Psql(url, "SELECT sync_state FROM pg_stat_replication") != "sync\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(station.OnBurn().outcome, BurnOutcome::Verified);
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(Psql(url, "SELECT serial, outcome, serial_used FROM burns ORDER BY serial"),
            "100000|verified|1\n100001|verified|1\n100002|verified|1\n");
}

TEST(SharedRecordStation, TwoStationsBurningAtOnceNeverShareASerial) {
  PgBackend db;
  ASSERT_TRUE(RequirePgServer() && !db.url.empty());
  constexpr int kStations = 2;
  constexpr int kUnits = 25;
  std::vector<std::unique_ptr<FakeLine>> lines;
  std::vector<std::unique_ptr<station::Station>> stations;
  for (int s = 0; s < kStations; ++s) {
    lines.push_back(std::make_unique<FakeLine>());
    // The encoded ID binds chip and serial; here it is the serial's digits.
    lines.back()->server->encodedId = [](const std::string&, const std::string& serial) {
      return FakeServer::Ok("A1B2C3" + serial);
    };
    stations.push_back(std::make_unique<station::Station>(SharedOptions(*lines.back(), db.url), lines.back()->ui));
    stations.back()->OnStart();
    (void)stations.back()->OnLogin();
    stations.back()->SelectModel(0);
  }
  std::vector<std::vector<int>> serials(kStations);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) {
    threads.emplace_back([&, s] {
      for (int u = 0; u < kUnits; ++u) {
        lines[s]->device->chipId[0] = static_cast<std::uint8_t>(s + 1);
        lines[s]->device->chipId[1] = static_cast<std::uint8_t>(u);
        lines[s]->device->memory.clear();
        const auto report = stations[s]->OnBurn();
        if (report.outcome == BurnOutcome::Verified) serials[s].push_back(report.serial);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(serials[s].size(), std::size_t{kUnits}) << "station " << s;
    all.insert(serials[s].begin(), serials[s].end());
  }
  EXPECT_EQ(all.size(), std::size_t{kStations * kUnits});
  EXPECT_EQ(Psql(db.url, "SELECT count(*), count(DISTINCT serial), count(DISTINCT station) FROM burns "
                         "WHERE outcome = 'verified' AND serial_used = 1"),
            std::to_string(kStations * kUnits) + "|" + std::to_string(kStations * kUnits) + "|2\n");
  EXPECT_EQ(Psql(db.url, "SELECT count(*) FROM serial_reservations WHERE used = 0"), "0\n");
  auto rec = db.Open();
  ASSERT_TRUE(rec.ok()) << rec.error;
  const auto check = rec.value->Check();
  ASSERT_TRUE(check.ok()) << check.error;
  EXPECT_TRUE(check.value.noDuplicates());
}

}  // namespace
}  // namespace pelmo::test
