// What the supervisor's page is made of: the stations' heartbeats (written by the station's own
// heartbeat unit, read back with the database's own tool), a lane's state from its last burn and
// its station's heartbeat, the strip's numbers and first-pass yield over a record written through
// the station's record, and the loader's own error line as a failure's cause.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "line/lane_state.h"
#include "line/pages.h"
#include "line/queries.h"
#include "record/identity.h"
#include "station/heartbeat.h"
#include "tests/record/record_fixture.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

using namespace std::chrono_literals;
using record::Outcome;

// The suite runs once per backend type in Backends. Googletest builds a new fixture for each test,
// so the backend member is new each time as well.
template <typename Backend>
class Heartbeats : public ::testing::Test {
 protected:
  Backend backend;
};
TYPED_TEST_SUITE(Heartbeats, Backends, BackendName);

// The fake clock moves on one second per call, so the time stored in the row tells which beat
// wrote it. The backend is reached through this-> because the fixture is a template and its
// members are dependent names.
TYPED_TEST(Heartbeats, OneRowPerStationKeptUpToDate) {
  {
    auto opened = this->backend.Open();  // the record as a station makes it
    ASSERT_TRUE(opened.ok()) << opened.error;
  }
  const auto base = std::chrono::system_clock::now() - 1h;
  // Atomic because the writer reads the clock while this thread is waiting in WaitUntil.
  std::atomic<int> calls{0};
  station::HeartbeatOptions options;
  options.recordLocation = this->backend.location();
  options.beat = {"host-1:/var/lib/pelmo-station/", "东线 1", {"左", ""}, "", "9.9.9"};
  options.every = 20ms;
  // fetch_add gives the count before the call: the first beat is stamped base, the fourth base + 3
  // s.
  options.now = [&] { return base + std::chrono::seconds(calls.fetch_add(1)); };
  {
    // The writer lives in its own scope: it must be gone before the calls are counted, or another
    // beat could slip in between the count and the queries.
    station::HeartbeatWriter writer(options);
    ASSERT_TRUE(WaitUntil([&] { return writer.written() >= 3; }, 30s)) << writer.lastError();
    EXPECT_EQ(writer.lastError(), "");
  }
  const int beats = calls.load();
  // At least three beats were written, so a single row shows that a later beat replaces the
  // station's earlier one.
  EXPECT_EQ(this->backend.Sql("SELECT count(*) FROM station_heartbeats"), "1\n");
  EXPECT_EQ(this->backend.Sql("SELECT name FROM station_heartbeats"), "东线 1\n");
  EXPECT_EQ(this->backend.Sql("SELECT lanes FROM station_heartbeats"), "2\n");
  // The names are joined by a tab, so the second lane's empty name leaves the tab at the end. That
  // keeps its place, and the lane still counts in the 2 above.
  EXPECT_EQ(this->backend.Sql("SELECT lane_names FROM station_heartbeats"), "左\t\n");
  EXPECT_EQ(this->backend.Sql("SELECT program_version FROM station_heartbeats"), "9.9.9\n");
  // The row holds the last beat, written just before the writer stopped.
  EXPECT_EQ(this->backend.Sql("SELECT beat_at FROM station_heartbeats"),
            record::FormatLocalTime(base + std::chrono::seconds(beats - 1)) + "\n");
}

// The folder doesn't exist, so no beat can be written. The failure must show up in lastError(),
// with the location in it, while construction and destruction go through normally.
TEST(HeartbeatWriter, ARecordOutOfReachStopsNothing) {
  station::HeartbeatOptions options;
  options.recordLocation = "/nonexistent-folder/pelmo-records.sqlite";
  options.beat = {"h:/", "h", {""}, "", "1"};
  options.every = 20ms;
  station::HeartbeatWriter writer(options);
  ASSERT_TRUE(WaitUntil([&] { return !writer.lastError().empty(); }, 30s));
  EXPECT_NE(writer.lastError().find("/nonexistent-folder/pelmo-records.sqlite"), std::string::npos) << writer.lastError();
  EXPECT_EQ(writer.written(), 0);
}

TEST(LaneStates, FromTheLastBurnAndTheHeartbeat) {
  // One instant serves both the rows' times and StateOf, so the ages in the table don't depend on
  // how long the test takes.
  const auto now = std::chrono::system_clock::now();
  const double nowS = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto ago = [&](std::chrono::seconds s) { return record::FormatLocalTime(now - s); };
  struct Case {
    const char* what;
    std::string outcome, started, ended, beat;
    line::LaneState state;
    long minutes;
  };
  // Idle minutes are whole ones, rounded down: 300 s gives 5, 121 s gives 2, and states other than
  // Idle expect 0. The ends at 119 s and 121 s sit on either side of the 120 s idle time passed
  // below. A beat 20 s old still counts as a running station; one 590 s old does not, and NoData
  // then wins over both Idle and Burning.
  const Case cases[] = {
      {"a unit just ended", "verified", ago(40s), ago(10s), ago(5s), line::LaneState::Result, 0},
      {"a unit on the lane", "in-progress", ago(200s), "", ago(5s), line::LaneState::Burning, 0},
      {"nothing ended for 5 minutes, the station runs", "verified", ago(330s), ago(300s), ago(5s), line::LaneState::Idle, 5},
      {"idle from the idle time on", "flash-failed", ago(150s), ago(121s), ago(20s), line::LaneState::Idle, 2},
      {"not yet idle", "verified", ago(150s), ago(119s), ago(20s), line::LaneState::Result, 0},
      {"a station that stopped", "verified", ago(700s), ago(600s), ago(590s), line::LaneState::NoData, 0},
      {"a station that never beat and stopped", "verified", ago(700s), ago(600s), "", line::LaneState::NoData, 0},
      {"an older station without a heartbeat, burning", "verified", ago(60s), ago(30s), "", line::LaneState::Result, 0},
      {"a burn left in progress by a station that died", "in-progress", ago(900s), "", ago(880s), line::LaneState::NoData, 0},
  };
  for (const auto& c : cases) {
    line::Tile t;
    t.lastOutcome = c.outcome;
    t.lastTime = c.started;
    t.lastEnded = c.ended;
    t.beatAt = c.beat;
    const auto got = line::StateOf(t, nowS, 120);
    // Compared by name, so a failed case prints the state in words.
    EXPECT_EQ(line::StateName(got.state), std::string(line::StateName(c.state))) << c.what;
    EXPECT_EQ(got.idleMinutes, c.minutes) << c.what;
  }
}

TYPED_TEST(Heartbeats, StripYieldNamesAndCausesOverTheRecord) {
  auto opened = this->backend.Open();
  ASSERT_TRUE(opened.ok()) << opened.error;
  record::Record& rec = *opened.value;
  // Writes one press in the order begin, attempt, finish. An attempt is added only when there is
  // an error line to carry.
  const auto burn = [&](const std::string& station, int lane, int serial, Outcome outcome, const std::string& chip,
                        std::chrono::seconds ago, const std::string& errorLine = "") {
    auto row = NewBurn(station, serial, record::FormatLocalTime(std::chrono::system_clock::now() - ago));
    row.lane = lane;
    EXPECT_TRUE(rec.BeginBurn(row).ok());
    if (!errorLine.empty()) {
      record::AttemptRow a;
      a.image = "foo.hex";
      a.startedAt = row.startedAt;
      a.result = "failed";
      a.errorLine = errorLine;
      EXPECT_TRUE(rec.AddAttempt(row.uuid, a).ok());
    }
    // Returning before FinishBurn leaves the row open, as a burn that is still running.
    if (outcome == Outcome::InProgress) return;
    auto done = Finished(row, outcome, chip, chip.empty() ? "" : "A1B2C3D4E5F6", outcome == Outcome::Verified);
    // Each finished burn lasts 20 s. The latest of them starts 200 s ago, so no end lies in the
    // future.
    done.endedAt = record::FormatLocalTime(std::chrono::system_clock::now() - ago + 20s);
    // The burn itself gets only a general reason; the loader's own line is on the attempt. The
    // causes checked at the end must show the latter.
    if (outcome == Outcome::FlashFailed) {
      done.failureStep = "flash";
      done.failureCode = "loader";
      done.failureReason = "exit status 1";
    }
    EXPECT_TRUE(rec.FinishBurn(done).ok());
  };
  // Chip A verifies at its first press; B fails, then verifies (a unit, not a first pass); an ID
  // failure whose chip was never read is a unit that did not pass; an interrupted press without a
  // chip and a burn still running are no units yet.
  burn("a:/", 2, 100001, Outcome::Verified, "0000000000000000000A", 600s);
  burn("a:/", 2, 100002, Outcome::FlashFailed, "0000000000000000000B", 500s, "ERROR: Could not connect to target.");
  burn("a:/", 2, 100002, Outcome::Verified, "0000000000000000000B", 400s);
  burn("a:/", 1, 100003, Outcome::IdFailed, "", 300s);
  burn("a:/", 1, 100004, Outcome::Interrupted, "", 200s);
  burn("a:/", 1, 100005, Outcome::InProgress, "", 10s);
  ASSERT_TRUE(rec.Beat({"a:/", "东线 1", {"左", "右"}, record::FormatLocalTime(std::chrono::system_clock::now()), "1"}).ok());

  auto reader = record::OpenDatabase(this->backend.location());
  ASSERT_TRUE(reader.ok()) << reader.error;
  line::Queries q(*reader.record);
  const auto now = std::chrono::system_clock::now();
  const std::string today = record::LocalDate(now - 600s);  // the burns' day, even just after midnight
  const auto strip = q.Strip(today, record::FormatLocalTime(now - 1h), record::FormatLocalTime(now - 25h));
  ASSERT_TRUE(strip.ok()) << strip.error;
  // Chips A and B each count once, though B was pressed twice. The oldest burn is 600 s old, so
  // the last hour gives the same 2.
  EXPECT_EQ(strip.value.unitsToday, 2);
  EXPECT_EQ(strip.value.unitsLastHour, 2);
  // A, B and the ID failure make 3 units; only A verified at its first press, so the yield is 1 of
  // 3.
  EXPECT_EQ(strip.value.yieldToday.units, 3);
  EXPECT_EQ(strip.value.yieldToday.firstPass, 1);

  const auto tiles = q.Tiles(today, record::LocalDate(now - std::chrono::hours(24 * 7)));
  ASSERT_TRUE(tiles.ok()) << tiles.error;
  // Six presses on one station, but on two lanes: one tile per lane.
  ASSERT_EQ(tiles.value.size(), 2u);
  for (const auto& t : tiles.value) {
    EXPECT_EQ(t.name, "东线 1");
    // Lanes count from 1 while the heartbeat lists names in order, so lane 1 takes the first name.
    EXPECT_EQ(t.laneName, t.lane == 1 ? "左" : "右");
  }

  const auto causes = q.Causes({today, std::nullopt, std::nullopt});
  ASSERT_TRUE(causes.ok()) << causes.error;
  // Searched by step, since the ID failure may be listed as a cause too.
  const auto flash = std::find_if(causes.value.begin(), causes.value.end(), [](const auto& c) { return c.step == "flash"; });
  ASSERT_NE(flash, causes.value.end());
  EXPECT_EQ(flash->errorLine, "ERROR: Could not connect to target.");
  // The page must print the step, the code and then the loader's line, not "exit status 1".
  const std::string page = line::FailuresPage({line::Lang::En, "/failures"}, today, causes.value, {});
  EXPECT_NE(page.find("flash loader: ERROR: Could not connect to target."), std::string::npos);
}

}  // namespace
}  // namespace pelmo::test
