// A line end to end: two station processes of two lanes each on one shared record (a PostgreSQL
// server of the test's own), the real pelmo-cli, batch file, loader and simulated driver, the
// trial server. Both stations burn round after round at the same time, each asking the line for
// the next serials.
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "record/record.h"
#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"

namespace pelmo::test {
namespace {

class LineOfStations : public BurnLine {};

TEST_F(LineOfStations, TwoStationProcessesOfTwoLanesEachNeverShareASerial) {
  PgBackend db;
  ASSERT_TRUE(RequirePgServer() && !db.url.empty());
  constexpr int kStations = 2;
  constexpr int kLanes = 2;
  constexpr int kRounds = 25;
  namespace fs = std::filesystem;

  // Station s (1, 2), lane l (1, 2) burns through probe 5800s10l.
  const auto probeOf = [](int s, int l) { return "5800" + std::to_string(s) + "10" + std::to_string(l); };
  std::vector<std::string> dirs;
  for (int s = 1; s <= kStations; ++s) {
    const std::string dir = stationDir + "../station" + std::to_string(s) + "/";
    fs::copy(stationDir, dir, fs::copy_options::recursive);
    std::string toml = "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" + dir +
                       "sim/libjlinkarm.so\"\n[timing]\nretry_pauses_ms = [10, 10]\n[record]\nurl = \"" + db.url +
                       "\"\n";
    for (int l = 1; l <= kLanes; ++l) {
      toml += "[[lane]]\nname = \"S" + std::to_string(s) + "L" + std::to_string(l) + "\"\nprobe = " + probeOf(s, l) + "\n";
    }
    WriteFile(dir + "pelmo.toml", toml);
    dirs.push_back(dir);
  }

  // Each station is a shell loop of its own: per round, new devices behind its probes and one
  // `burn --lanes --serial next`. Arguments reach the script as positional parameters.
  const std::string script = R"(dir=$1; s=$2; rounds=$3; cli=$4; failed=0
    for n in $(seq "$rounds"); do
      probes=""
      for l in 1 2; do
        device="$dir/unit-$n-$l.bin"
        "$dir/sim/pelmo-sim" new-device "$device" >/dev/null || exit 9
        probes="$probes${probes:+,}5800${s}10${l}=$device"
      done
      PELMO_SIM_PROBES="$probes" "$cli" --station-dir "$dir" burn --lanes --index 0 --serial next \
        --guest >>"$dir/rounds.log" 2>&1 || failed=$((failed + 1))
    done
    exit "$failed")";
  std::vector<ProgramRun> runs(kStations);
  {
    std::vector<std::jthread> stations;
    for (int s = 1; s <= kStations; ++s) {
      stations.emplace_back([&, s] {
        runs[s - 1] = RunProgram("/bin/sh", {"-c", script, "line", dirs[s - 1], std::to_string(s), std::to_string(kRounds),
                                             std::string(PELMO_STATION_DIR) + "/pelmo-cli"});
      });
    }
  }
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(runs[s].exitCode, 0) << "station " << s + 1 << ": rounds that did not verify; " << runs[s].err
                                   << ReadFile(dirs[s] + "rounds.log").substr(0, 4000);
  }

  auto rec = db.Open();
  ASSERT_TRUE(rec.ok()) << rec.error;
  record::QueryFilter all;
  all.limit = 1000;
  const auto burns = rec.value->Query(all);
  ASSERT_TRUE(burns.ok()) << burns.error;
  constexpr int kUnits = kStations * kLanes * kRounds;
  EXPECT_EQ(burns.value.size(), std::size_t{kUnits});
  std::set<int> serials;
  std::set<std::string> chips;
  std::set<std::pair<std::string, int>> lanes;
  for (const auto& e : burns.value) {
    EXPECT_EQ(e.row.outcome, record::Outcome::Verified) << e.row.uuid << " " << e.row.failureReason;
    serials.insert(e.row.serial);
    chips.insert(e.row.chipId);
    lanes.insert({e.row.station, e.row.lane});
  }
  EXPECT_EQ(serials.size(), std::size_t{kUnits});
  EXPECT_EQ(chips.size(), std::size_t{kUnits});
  EXPECT_EQ(lanes.size(), std::size_t{kStations * kLanes});
  const auto check = rec.value->Check();
  ASSERT_TRUE(check.ok()) << check.error;
  EXPECT_TRUE(check.value.noDuplicates());
  EXPECT_TRUE(check.value.skippedSerials.empty());
}

}  // namespace
}  // namespace pelmo::test
