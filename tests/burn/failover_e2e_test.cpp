// A line that loses its database server: a primary and a synchronous streaming standby of the
// test's own (initdb, pg_basebackup -R) on loopback ports, two station processes of two lanes
// each (the real pelmo-cli, batch file, loader and simulated driver, the trial server) on a URI
// that names both hosts. The primary is stopped in immediate mode in the middle of the run and
// the standby promoted: the line goes on, every unit once, no serial on two chips, no journal
// left behind.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "record/record.h"
#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"

namespace pelmo::test {
namespace {

class LineFailover : public BurnLine {};

TEST_F(LineFailover, APromotedSynchronousStandbyTakesOverWithoutAUnitLostOrASerialTwice) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  // A commit the station saw is on the standby too: the primary waits for it to be flushed there.
  PgServer primary(PgServer::Config{.settings = "-c synchronous_commit=on -c synchronous_standby_names=standby1"});
  ASSERT_TRUE(primary.running()) << primary.error();
  // The standby, once primary, has no standby of its own to wait for.
  PgServer standby(
      PgServer::Config{.settings = "-c synchronous_commit=on -c synchronous_standby_names=", .standbyOf = &primary});
  ASSERT_TRUE(standby.running()) << standby.error();
  const std::string direct = primary.NewDatabase();
  ASSERT_FALSE(direct.empty()) << primary.error();
  const std::string database = direct.substr(direct.rfind('/') + 1);
  for (int i = 0; i < 300 && Psql(direct, "SELECT sync_state FROM pg_stat_replication") != "sync\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(Psql(direct, "SELECT sync_state FROM pg_stat_replication"), "sync\n");
  const std::string url = "postgresql://" + std::string(PgServer::kUser) + "@127.0.0.1:" + std::to_string(primary.port()) +
                          ",127.0.0.1:" + std::to_string(standby.port()) + "/" + database +
                          "?target_session_attrs=read-write";

  constexpr int kStations = 2;
  constexpr int kRounds = 12;  // 2 stations x 2 lanes x 12 rounds: 48 units
  const auto probeOf = [](int s, int l) { return "5800" + std::to_string(s) + "10" + std::to_string(l); };
  std::vector<std::string> dirs;
  for (int s = 1; s <= kStations; ++s) {
    const std::string dir = stationDir + "../station" + std::to_string(s) + "/";
    fs::copy(stationDir, dir, fs::copy_options::recursive);
    std::string toml = "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" + dir +
                       "sim/libjlinkarm.so\"\n[timing]\nretry_pauses_ms = [10, 10]\n[record]\nurl = \"" + url + "\"\n";
    for (int l = 1; l <= 2; ++l) {
      toml += "[[lane]]\nname = \"S" + std::to_string(s) + "L" + std::to_string(l) + "\"\nprobe = " + probeOf(s, l) + "\n";
    }
    WriteFile(dir + "pelmo.toml", toml);
    dirs.push_back(dir);
  }

  // Each station is a shell loop: per round, new devices behind its probes and one press of
  // every lane; each press's output is kept in the station's log, stamped with its end.
  const std::string script = R"sh(dir=$1; s=$2; rounds=$3; cli=$4; failed=0
    for n in $(seq "$rounds"); do
      probes=""
      for l in 1 2; do
        device="$dir/unit-$n-$l.bin"
        "$dir/sim/pelmo-sim" new-device "$device" >/dev/null || exit 9
        probes="$probes${probes:+,}5800${s}10${l}=$device"
      done
      PELMO_SIM_PROBES="$probes" "$cli" --station-dir "$dir" burn --lanes --index 0 --serial next \
        --guest >>"$dir/rounds.log" 2>&1 || failed=$((failed + 1))
      echo "press-ended $(date +%s.%N)" >>"$dir/rounds.log"
    done
    exit "$failed")sh";
  std::vector<ProgramRun> runs(kStations);
  Clock::time_point crashed, promoted;
  {
    std::vector<std::jthread> stations;
    for (int s = 1; s <= kStations; ++s) {
      stations.emplace_back([&, s] {
        runs[s - 1] = RunProgram("/bin/sh", {"-c", script, "line", dirs[s - 1], std::to_string(s), std::to_string(kRounds),
                                             std::string(PELMO_STATION_DIR) + "/pelmo-cli"});
      });
    }
    // In the middle of the run: the primary dies; a second later the standby is promoted (an
    // administrator or a cluster manager), as the README tells the line's administrator to.
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
      // The first station to start creates the tables.
      if (Psql(direct, "SELECT to_regclass('burns') IS NOT NULL") == "t\n" &&
          std::stoi("0" + Psql(direct, "SELECT count(*) FROM burns WHERE outcome = 'verified'")) >= kStations * kRounds) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(primary.Crash());
    crashed = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(standby.Promote()) << standby.error();
    promoted = Clock::now();
  }
  const std::string promotedUrl = standby.Url(database);
  std::string logs;
  for (int s = 0; s < kStations; ++s) {
    const std::string log = ReadFile(dirs[s] + "rounds.log");
    logs += log;
    EXPECT_EQ(runs[s].exitCode, 0) << "station " << s + 1 << ": presses that failed; " << runs[s].err << log.substr(0, 6000);
    // The journals are empty at the end: nothing waits to be sent.
    EXPECT_FALSE(fs::exists(dirs[s] + "pelmo-records-pending.sqlite")) << "station " << s + 1;
  }

  // Every verified unit is in the record once; no serial is bound to two chips.
  constexpr int kUnits = kStations * 2 * kRounds;
  EXPECT_EQ(Psql(promotedUrl, "SELECT count(*), count(DISTINCT chip_id), count(DISTINCT serial) FROM burns "
                              "WHERE outcome = 'verified' AND serial_used = 1"),
            std::to_string(kUnits) + "|" + std::to_string(kUnits) + "|" + std::to_string(kUnits) + "\n");
  EXPECT_EQ(Psql(promotedUrl, "SELECT count(*) FROM burns WHERE outcome <> 'verified'"), "0\n");
  auto rec = record::OpenUrl(promotedUrl);
  ASSERT_TRUE(rec.ok()) << rec.error;
  const auto check = rec.value->Check();
  ASSERT_TRUE(check.ok()) << check.error;
  EXPECT_TRUE(check.value.noDuplicates());
  EXPECT_TRUE(check.value.skippedSerials.empty());

  // The figures: how long the line paused (the longest gap between two presses' ends around the
  // failover), how many presses waited (their output says so).
  std::vector<double> ends;
  const std::regex ended("press-ended ([0-9.]+)");
  for (std::sregex_iterator m(logs.begin(), logs.end(), ended), end; m != end; ++m) ends.push_back(std::stod((*m)[1]));
  std::sort(ends.begin(), ends.end());
  double longest = 0;
  for (std::size_t i = 1; i < ends.size(); ++i) longest = std::max(longest, ends[i] - ends[i - 1]);
  // A press is one pelmo-cli run of both lanes: its output up to its "press-ended" stamp.
  int waited = 0;
  for (std::size_t from = 0, to; (to = logs.find("press-ended", from)) != std::string::npos; from = to + 1) {
    if (logs.substr(from, to - from).find("生产记录连接中断，正在重连...") != std::string::npos) ++waited;
  }
  std::cout << "failover: primary stopped, standby promoted after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(promoted - crashed).count()
            << " ms; longest pause between two presses' ends " << static_cast<int>(longest * 1000) << " ms; "
            << waited << " presses waited for the record\n";
  RecordProperty("longest_pause_ms", static_cast<int>(longest * 1000));
  RecordProperty("presses_that_waited", waited);
  EXPECT_GT(waited, 0) << "no press met the failover: the test did not test it";
  EXPECT_LT(longest, 30.0);
}

// What synchronous replication prevents, shown with an asynchronous standby: commits the station
// saw that never reached the standby (here the standby is down while they are made; in service
// it is the replication lag) are gone after the promotion, and the line hands out the same serial
// to another chip.
TEST(LineFailoverAsynchronous, ACommitTheStandbyNeverSawIsLostAndItsSerialIssuedAgain) {
  PgServer primary;  // no synchronous standby: commits return before any standby has them
  ASSERT_TRUE(primary.running()) << primary.error();
  PgServer standby(PgServer::Config{.standbyOf = &primary});
  ASSERT_TRUE(standby.running()) << standby.error();
  const std::string direct = primary.NewDatabase();
  ASSERT_FALSE(direct.empty()) << primary.error();
  const std::string database = direct.substr(direct.rfind('/') + 1);
  const std::string url = "postgresql://" + std::string(PgServer::kUser) + "@127.0.0.1:" + std::to_string(primary.port()) +
                          ",127.0.0.1:" + std::to_string(standby.port()) + "/" + database;
  const record::SerialHolder a{"a:/", 1}, b{"b:/", 1};
  {
    auto line = record::OpenUrl(url);
    ASSERT_TRUE(line.ok()) << line.error;
    // The schema has reached the standby.
    const std::string onStandby = standby.Url(database);
    for (int i = 0; i < 300 && Psql(onStandby, "SELECT to_regclass('serial_lock') IS NOT NULL") != "t\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(standby.Stop());
    // Station a takes 100000 and the server binds it to chip A: committed, on the primary alone.
    const auto reserved = line.value->ReserveNextSerial(a, 100000);
    ASSERT_TRUE(reserved.ok()) << reserved.error;
    EXPECT_EQ(reserved.value, 100000);
    auto row = NewBurn("a:/", 100000);
    ASSERT_TRUE(line.value->BeginBurn(row).ok());
    ASSERT_TRUE(line.value->NoteIdentity(row.uuid, "0A0A0A0A0A0A0A0A0A0A", 100000, "AAAAAAAAAAAA").ok());
  }
  ASSERT_TRUE(primary.Crash());
  ASSERT_TRUE(standby.Start()) << standby.error();
  ASSERT_TRUE(standby.Promote()) << standby.error();

  auto after = record::OpenUrl(url);
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_EQ(after.value->SerialBinding(100000).value, std::nullopt) << "chip A's binding survived";
  EXPECT_EQ(after.value->ReserveNextSerial(b, 100000).value, 100000) << "the serial chip A carries, issued again";
}

}  // namespace
}  // namespace pelmo::test
