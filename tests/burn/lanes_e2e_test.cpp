// Several lanes end to end on the simulated line: four probes (PELMO_SIM_PROBES), four devices,
// the real batch file, loader and driver, the trial server; the core and pelmo-cli.
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <sstream>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "platform/trace.h"
#include "record/record.h"
#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"
#include "tests/support/trial_server_id.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;
using station::BurnReport;

constexpr std::uint32_t kProbe = 58000101;  // lane N's probe: kProbe + N - 1

class LanesLine : public BurnLine {
 protected:
  void SetUp() override {
    BurnLine::SetUp();
    std::string probes;
    for (int n = 1; n <= 4; ++n) {
      const std::string target = DeviceOf(n);
      ASSERT_TRUE(NewSimDevice(target, "00000000000000" + std::to_string(10 + n)));
      probes += (probes.empty() ? "" : ",") + std::to_string(kProbe + n - 1) + "=" + target;
      settings.lanes.push_back({"L" + std::to_string(n), kProbe + static_cast<std::uint32_t>(n) - 1, {}});
    }
    m_env.Set("PELMO_SIM_PROBES", probes);
    for (int n = 0; n < 4; ++n) uis.push_back(std::make_unique<RecordingUi>());
  }

  std::string DeviceOf(int lane) const { return stationDir + "../device-" + std::to_string(lane) + ".bin"; }

  std::vector<BurnReport> BurnAll(station::Station& s) {
    return s.BurnAllLanes([this](const station::Lane& lane) -> station::StationUi& { return *uis[lane.number - 1]; });
  }

  void WriteLanesToml(const std::string& driver) {
    std::string toml = "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" + driver +
                       "\"\n[timing]\nretry_pauses_ms = [10, 10]\n";
    for (const auto& lane : settings.lanes) toml += "[[lane]]\nname = \"" + lane.name + "\"\nprobe = " + std::to_string(*lane.probe) + "\n";
    WriteFile(stationDir + "pelmo.toml", toml);
  }

  std::vector<std::unique_ptr<RecordingUi>> uis;

 private:
  ScopedEnv m_env;
};

TEST_F(LanesLine, FourLanesVerifyEachDeviceWithTheIdOfItsOwnChip) {
  auto station = LoggedInStation();
  station->SetSerial(100000);
  const auto reports = BurnAll(*station);
  ASSERT_EQ(reports.size(), 4u);
  std::set<int> serials;
  for (int n = 1; n <= 4; ++n) {
    const BurnReport& r = reports[static_cast<std::size_t>(n) - 1];
    SCOPED_TRACE(n);
    EXPECT_EQ(r.outcome, BurnOutcome::Verified) << (r.failure ? r.failure->reason : "");
    serials.insert(r.serial);
    // The chip read through lane N's probe is lane N's device, and the ID area there holds the
    // encoded ID issued for that chip with the lane's serial.
    // The expected ID comes from the server's rule for this chip and serial, not from the report.
    const std::string chip = "00000000000000" + std::to_string(10 + n) + "0000";
    const std::string serial = std::to_string(r.serial);
    EXPECT_EQ(r.chipId, chip);
    std::string serialText;
    for (const char c : serial) serialText += platform::TraceFormat("%02X", c);
    EXPECT_EQ(ReadSimDevice(DeviceOf(n), 0x0015A000, 16), TrialServerId(kSecret, chip, serial) + serialText + "FFFFFFFF");
    // Each lane's files are its own.
    const std::string own = n == 1 ? stationDir : stationDir + "lanes/" + std::to_string(n) + "/";
    EXPECT_TRUE(std::filesystem::exists(own + "dst_foo.hex"));
    EXPECT_TRUE(std::filesystem::exists(own + "logs/dst_foo.log"));
  }
  EXPECT_EQ(serials, (std::set<int>{100000, 100001, 100002, 100003}));
}

TEST_F(LanesLine, OneLanesLoaderFailsThreeTimesWhileTheOthersVerify) {
  ASSERT_EQ(RunProgram(stationDir + "sim/pelmo-sim", {"fault", DeviceOf(2), "fail", "3"}).exitCode, 0);
  auto station = LoggedInStation();
  station->SetSerial(100000);
  const auto reports = BurnAll(*station);
  for (int n : {1, 3, 4}) EXPECT_EQ(reports[static_cast<std::size_t>(n) - 1].outcome, BurnOutcome::Verified) << n;
  const BurnReport& failed = reports[1];
  EXPECT_EQ(failed.outcome, BurnOutcome::FlashFailed);
  ASSERT_EQ(failed.images.size(), 1u);
  EXPECT_EQ(failed.images[0].attempts, 3);
  EXPECT_EQ(pauses.size(), 2u);
  // Its encoded ID was issued: the serial is skipped, and the record says so.
  EXPECT_EQ(station->serial(), 100004);
  const auto record = record::Open(station->record().path());
  ASSERT_TRUE(record.ok()) << record.error;
  const auto check = record.value->Check();
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.value.skippedSerials, std::vector<int>{failed.serial});
}

TEST_F(LanesLine, AMissingProbeFailsOnlyItsLane) {
  // Lane 3's probe is not on USB: it fails before its encoded ID is asked for.
  settings.lanes[2].probe = 58000999;
  auto station = LoggedInStation();
  station->SetSerial(100000);
  const auto reports = BurnAll(*station);
  for (int n : {1, 2, 4}) EXPECT_EQ(reports[static_cast<std::size_t>(n) - 1].outcome, BurnOutcome::Verified) << n;
  const BurnReport& missing = reports[2];
  EXPECT_EQ(missing.outcome, BurnOutcome::IdFailed);
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(missing.failure->code, pelmo::station::FailureCode::ProbeNotSelected);
  EXPECT_NE(missing.failure->reason.find("58000999"), std::string::npos) << missing.failure->reason;
  EXPECT_NE(std::find(uis[2]->log.begin(), uis[2]->log.end(), "读取芯片ID失败:未找到调试器 58000999"), uis[2]->log.end());
  // No ID was issued for it: its serial goes to the next unit.
  EXPECT_EQ(station->serial(), missing.serial);
}

TEST_F(LanesLine, ADriverWithoutProbeSelectionFailsTheLanesThatNameAProbe) {
  settings.probeDriver = stationDir + "sim/libjlinkarm_no_select.so";
  auto station = LoggedInStation();
  for (const BurnReport& r : BurnAll(*station)) {
    EXPECT_EQ(r.outcome, BurnOutcome::IdFailed);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->code, pelmo::station::FailureCode::ProbeNotSelected);
    EXPECT_NE(r.failure->reason.find("JLINK_EMU_SelectByUSBSN"), std::string::npos) << r.failure->reason;
  }
  // The same driver serves a station with one lane on the default probe.
  settings.lanes.clear();
  auto single = LoggedInStation();
  EXPECT_EQ(single->OnBurn().outcome, BurnOutcome::Verified);
}

TEST_F(LanesLine, CliBurnsEveryLaneAndListsTheProbes) {
  WriteLanesToml(settings.probeDriver);
  ASSERT_EQ(RunProgram(stationDir + "sim/pelmo-sim", {"fault", DeviceOf(4), "fail", "3"}).exitCode, 0);
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--station-dir", stationDir});
    return RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli", args);
  };
  const ProgramRun lanes = cli({"burn", "--lanes", "--index", "0", "--serial", "100000", "--guest", "--json"});
  EXPECT_EQ(lanes.exitCode, 1) << lanes.out << lanes.err;
  // Standard output holds the JSON list alone.
  const std::string& json = lanes.out;
  for (const char* part : {"\"lane\" : 1", "\"lane\" : 4", "\"probe\" : 58000104", "\"verdict\" : \"verified\"",
                           "\"verdict\" : \"flash-failed\"", "\"serial\" : 100003"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  // Every line of a lane carries its lane; with --json the lines go to stderr.
  EXPECT_NE(lanes.err.find("[lane 2 (L2)] 序列号:100001"), std::string::npos) << lanes.err;
  ASSERT_FALSE(lanes.out.empty());
  EXPECT_EQ(lanes.out.front(), '[') << lanes.out;

  // Fresh units; with lanes "next" follows the highest serial carried or skipped (100003).
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(NewSimDevice(DeviceOf(n), "00000000000000" + std::to_string(20 + n)));
  const ProgramRun summary = cli({"burn", "--lanes", "--index", "0", "--serial", "next", "--guest"});
  EXPECT_EQ(summary.exitCode, 0) << summary.out << summary.err;
  EXPECT_NE(summary.out.find("lane 4 (L4): probe 58000104, serial 100007, chip 00000000000000240000, result verified"),
            std::string::npos)
      << summary.out;

  const ProgramRun probes = cli({"probes"});
  EXPECT_EQ(probes.exitCode, 0) << probes.err;
  EXPECT_NE(probes.out.find("58000103\tJ-Link simulated\tlane probe 58000103"), std::string::npos) << probes.out;
}


// burn --lanes exits 0 only when every configured lane verified: a lane that did not start makes
// it 1 while others burned, and 2 when none started.
TEST_F(LanesLine, CliExitsZeroOnlyWhenEveryLaneVerified) {
  WriteLanesToml(settings.probeDriver);
  const struct {
    const char* name;
    const char* serial;
    std::vector<const char*> results;  // lane 1 to 4
    int exitCode;
  } cases[] = {
      {"every lane verified", "100000", {"verified", "verified", "verified", "verified"}, 0},
      // The range ends after lane 2: lanes 3 and 4 do not start.
      {"two lanes not started", "999998", {"verified", "verified", "not-started", "not-started"}, 1},
      {"no lane started", "1000000", {"not-started", "not-started", "not-started", "not-started"}, 2},
  };
  int chip = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 1; n <= 4; ++n) ASSERT_TRUE(NewSimDevice(DeviceOf(n), "00000000000000" + std::to_string(chip++)));
    const ProgramRun run = RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli",
                                      {"--station-dir", stationDir, "burn", "--lanes", "--index", "0", "--serial",
                                       c.serial, "--guest"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    for (int n = 1; n <= 4; ++n) {
      const std::string line = "lane " + std::to_string(n) + " (L" + std::to_string(n) + "): ";
      const auto at = run.out.find(line);
      ASSERT_NE(at, std::string::npos) << run.out;
      const std::string summary = run.out.substr(at, run.out.find('\n', at) - at);
      EXPECT_NE(summary.find(std::string("result ") + c.results[static_cast<std::size_t>(n) - 1]), std::string::npos)
          << summary;
    }
  }
}


// A station's own lanes take turns on its record file instead of meeting on its lock: with 64
// lanes every lane burns, and with 1,000 lanes of which 4 have a probe attached those 4 burn and
// every other lane says its probe is missing (before, lanes ended "database is locked"). A lane
// that stops before flashing holds no map of the flash, so memory stays bounded. (The lanes talk to
// the trial server all at once: its connections may wait on a loaded machine.)
TEST_F(LanesLine, ManyLanesBurnInTurnWithBoundedMemory) {
  const struct {
    int lanes;
    int attached;
  } cases[] = {{64, 64}, {1000, 4}};
  int chip = 100;
  int recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lanes) + " lanes, " + std::to_string(c.attached) + " attached");
    std::string probes;
    std::string toml = "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                       settings.probeDriver +
                       "\"\n[timing]\nretry_pauses_ms = [10, 10]\nform_connect_ms = 60000\ndownload_connect_ms = 60000\n";
    for (int n = 1; n <= c.lanes; ++n) {
      if (n <= c.attached) {
        const std::string target = stationDir + "../many-" + std::to_string(n) + ".bin";
        ASSERT_TRUE(NewSimDevice(target, "000000000" + std::to_string(1000000 + chip++)));
        probes += (probes.empty() ? "" : ",") + std::to_string(kProbe + n - 1) + "=" + target;
      }
      toml += "[[lane]]\nprobe = " + std::to_string(kProbe + n - 1) + "\n";
    }
    WriteFile(stationDir + "pelmo.toml", toml);
    ScopedEnv attached{{"PELMO_SIM_PROBES", probes}};
    const ProgramRun run = RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli",
                                      {"--station-dir", stationDir, "burn", "--lanes", "--index", "0", "--serial",
                                       "next", "--guest"});
    EXPECT_EQ(run.exitCode, c.attached == c.lanes ? 0 : 1) << run.err.substr(0, 2000);
    EXPECT_EQ(run.out.find("database is locked"), std::string::npos) << run.out.substr(0, 2000);
    int verified = 0;
    int missing = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(", result verified") != std::string::npos) ++verified;
      if (line.find("result id-failed (no probe with serial number") != std::string::npos) ++missing;
    }
    EXPECT_EQ(verified, c.attached);
    EXPECT_EQ(missing, c.lanes - c.attached);
    // The record, read by sqlite3, holds a verified burn for each attached lane.
    recorded += c.attached;
    EXPECT_EQ(Sqlite3(stationDir + "pelmo-records.sqlite", "SELECT count(*) FROM burns WHERE outcome = 'verified'"),
              std::to_string(recorded) + "\n");
  }
  // The largest child so far is the 1,000-lane run (the trial server has not ended yet): about
  // 250 MB, the lanes' record connections most of it. Each lane used to hold a map of the whole
  // flash (768 KiB) from its start as well: 942 MB.
  // Under AddressSanitizer the figure is the sanitizer's (shadow memory, quarantine), not the
  // station's: about 2 GB for the same run.
#if !defined(__SANITIZE_ADDRESS__)
  struct rusage children {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 512 * 1024) << "peak resident set of pelmo-cli in KiB";
#endif
}


// Two probes that reach one unit (a cabling fault): the chip is burned on one lane only; the
// other lane is refused before the server is asked and flashes nothing. The loaders wait until
// the refusal is in the record, so that the winning lane is still burning when the other lane
// reads the chip however the lanes are scheduled (a burn already ended would be a rework).
TEST_F(LanesLine, TwoProbesOnOneUnitBurnItOnceOnly) {
  std::string probes;
  for (int n = 1; n <= 4; ++n) {
    probes += (probes.empty() ? "" : ",") + std::to_string(kProbe + n - 1) + "=" + DeviceOf(n == 2 ? 1 : n);
  }
  ScopedEnv cabling{{"PELMO_SIM_PROBES", probes}};
  const auto sqlite3 = FindProgram("sqlite3");
  ASSERT_TRUE(sqlite3) << "sqlite3 not found (scripts/setup installs it)";
  std::filesystem::rename(stationDir + "pelmo.sh", stationDir + "pelmo-sim.sh");
  WriteFile(stationDir + "pelmo.sh",
            "#!/bin/sh\nfor i in $(seq 100); do\n"
            "  [ \"$(" + sqlite3->string() + " \"" + stationDir + "pelmo-records.sqlite\" "
            "\"SELECT count(*) FROM burns WHERE failure_code = 'chip-busy'\" 2>/dev/null)\" = 1 ] && break\n"
            "  sleep 0.1\ndone\nexec \"$(dirname \"$0\")/pelmo-sim.sh\" \"$@\"\n");
  std::filesystem::permissions(stationDir + "pelmo.sh", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  auto station = LoggedInStation();
  station->SetSerial(100000);
  const auto reports = BurnAll(*station);
  for (int n : {3, 4}) EXPECT_EQ(reports[static_cast<std::size_t>(n) - 1].outcome, BurnOutcome::Verified) << n;
  const bool firstWon = reports[0].outcome == BurnOutcome::Verified;
  const BurnReport& refused = reports[firstWon ? 1 : 0];
  const int winner = firstWon ? 1 : 2;
  EXPECT_EQ(reports[static_cast<std::size_t>(winner) - 1].outcome, BurnOutcome::Verified);
  EXPECT_EQ(refused.outcome, BurnOutcome::Refused);
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, pelmo::station::FailureCode::ChipBusy);
  EXPECT_TRUE(refused.encodedId.empty());
  const auto& log = uis[firstWon ? 1 : 0]->log;
  EXPECT_NE(std::find(log.begin(), log.end(), "芯片" + refused.chipId + "正在通道" + std::to_string(winner) + "烧录"),
            log.end());
  EXPECT_TRUE(refused.images.empty());
}

// A line killed mid-burn (SIGKILL of burn --lanes) while its loaders run: the rows name each
// chip and the encoded ID issued to it, and the restart with "next" gives fresh units serials
// no chip holds, which the server accepts.
TEST_F(LanesLine, AKilledLineRestartsWithSerialsNoChipHolds) {
  WriteLanesToml(settings.probeDriver);
  WrapBatchFile("echo $$ >> \"$(dirname \"$0\")/../loader-groups\"; sleep 30");
  const std::string record = stationDir + "pelmo-records.sqlite";
  {
    BackgroundProgram line({std::string(PELMO_STATION_DIR) + "/pelmo-cli", "--station-dir", stationDir, "burn", "--lanes",
                            "--index", "0", "--serial", "100000", "--guest"});
    // Every lane's loader has started: each unit's binding is in the record, or in the journal
    // when the record was busy under load.
    const auto started = [this] {
      std::istringstream groups(ReadFile(stationDir + "../loader-groups"));
      int lanes = 0;
      for (std::string group; std::getline(groups, group);) ++lanes;
      return lanes;
    };
    for (int i = 0; i < 300 && started() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(started(), 4);
    line.Kill(SIGKILL);
  }
  // The loaders were in groups of their own: they go too.
  std::istringstream groups(ReadFile(stationDir + "../loader-groups"));
  for (std::string group; std::getline(groups, group);) ::kill(-std::stoi(group), SIGKILL);
  std::filesystem::rename(stationDir + "pelmo-sim.sh", stationDir + "pelmo.sh");

  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(NewSimDevice(DeviceOf(n), "00000000000000" + std::to_string(30 + n)));
  const ProgramRun restart = RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli",
                                        {"--station-dir", stationDir, "burn", "--lanes", "--index", "0", "--serial", "next", "--guest"});
  EXPECT_EQ(restart.exitCode, 0) << restart.out << restart.err;
  EXPECT_EQ(Sqlite3(record, "SELECT outcome, count(*), min(serial), max(serial) FROM burns GROUP BY outcome ORDER BY outcome"),
            "interrupted|4|100000|100003\nverified|4|100004|100007\n");
  // The killed units' rows name their chips and the encoded IDs issued to them.
  EXPECT_EQ(Sqlite3(record, "SELECT count(*) FROM burns WHERE outcome = 'interrupted' AND chip_id <> '' AND encoded_id <> ''"),
            "4\n");
  const ProgramRun check =
      RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli", {"--station-dir", stationDir, "records", "check"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

}  // namespace
}  // namespace pelmo::test
