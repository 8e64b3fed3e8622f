// The shared record when its connection breaks: several hosts in one URI, bounded waiting for a
// server that is away, and writes cut off after the server committed them but before the station
// heard so (a relay in front of the test server cuts the connection at that moment): run again,
// each is in the record once; a read whose answer was cut off is read again.
#include <chrono>
#include <vector>

#include "tests/record/record_fixture.h"
#include "tests/support/cutting_proxy.h"

namespace pelmo::test {
namespace {

using record::Outcome;

const char* kChip = "0102030405060708090A";

// The URI of a test database through another host and port.
std::string Through(const std::string& url, const std::string& hosts) {
  const auto at = url.find('@') + 1;
  return url.substr(0, at) + hosts + url.substr(url.find('/', at));
}

// A free loopback port nothing listens on.
int DeadPort() {
  const LoopbackListener gone;
  return gone.port();
}

TEST(SharedRecordReconnect, WritesCutOffAfterTheirCommitAreRunAgainAndRecordedOnce) {
  PgBackend db;
  PgServer* server = RequirePgServer();
  ASSERT_TRUE(server && !db.url.empty());
  CuttingProxy proxy(server->port());
  record::OpenOptions options;
  options.reconnect.within = std::chrono::milliseconds(2000);
  options.reconnect.every = std::chrono::milliseconds(100);
  auto opened = record::OpenUrl(Through(db.url, "127.0.0.1:" + std::to_string(proxy.port())), options);
  ASSERT_TRUE(opened.ok()) << opened.error;
  record::Record& rec = *opened.value;

  const record::SerialHolder holder{"s:/", 1};
  const auto row = NewBurn("s:/", 100000);
  record::LabelRow label{row.uuid, row.startedAt, "(01)0(11)0(21)100000", true, "q", "", false};
  // A burn whose writes are each cut off after their commit: run again, each finds the first run's row.
  const auto failed = NewBurn("s:/", 100001);
  const auto failedEnd = Finished(failed, Outcome::FlashFailed, kChip, "", false);
  int reserved = 0;
  std::size_t listed = 0;
  const struct {
    const char* what;
    const char* marker;  // in the request whose answer is lost
    std::function<std::string()> write;
  } steps[] = {
      {"serial reservation", "COMMIT", [&] {
         const auto r = rec.ReserveNextSerial(holder, 100000);
         reserved = r.value;
         return r.error;
       }},
      {"begin", "INSERT INTO burns", [&] { return rec.BeginBurn(row).error; }},
      {"attempt", "INSERT INTO attempts",
       [&] { return rec.AddAttempt(row.uuid, {"foo.hex", 1, row.startedAt, 10, "passed", ""}).error; }},
      {"identity", "UPDATE burns SET chip_id", [&] { return rec.NoteIdentity(row.uuid, kChip, 100000, "0123456789AB").error; }},
      {"serial used", "serial_used = 1 WHERE", [&] { return rec.MarkSerialUsed(row.uuid).error; }},
      {"commit serial", "UPDATE serial_reservations SET used", [&] { return rec.CommitSerial(100000, holder).error; }},
      {"finish", "UPDATE burns SET ended_at",
       [&] { return rec.FinishBurn(Finished(row, Outcome::Verified, kChip, "0123456789AB", true)).error; }},
      {"label", "COMMIT", [&] { return rec.AddLabel(label).error; }},
      {"begin, failed burn", "INSERT INTO burns", [&] { return rec.BeginBurn(failed).error; }},
      {"attempt, failed burn", "INSERT INTO attempts",
       [&] { return rec.AddAttempt(failed.uuid, {"foo.hex", 1, failed.startedAt, 10, "exit-status", "x"}).error; }},
      {"finish, failed burn", "UPDATE burns SET ended_at", [&] { return rec.FinishBurn(failedEnd).error; }},
      {"listing", "FROM burns b", [&] {
         const auto r = rec.Query({});
         listed = r.value.size();
         return r.error;
       }},
  };
  for (const auto& step : steps) {
    const int cutsBefore = proxy.cuts();
    proxy.CutAfterAnswerTo(step.marker);
    EXPECT_EQ(step.write(), "") << step.what;
    EXPECT_EQ(proxy.cuts(), cutsBefore + 1) << step.what << ": the connection was not cut";
  }
  EXPECT_EQ(reserved, 100000);
  EXPECT_EQ(db.Sql("SELECT serial, station, lane, used FROM serial_reservations"), "100000|s:/|1|1\n");
  EXPECT_EQ(db.Sql("SELECT serial, chip_id, encoded_id, outcome, serial_used FROM burns ORDER BY serial"),
            "100000|0102030405060708090A|0123456789AB|verified|1\n100001|0102030405060708090A||flash-failed|0\n");
  EXPECT_EQ(db.Sql("SELECT count(*) FROM attempts"), "2\n");
  EXPECT_EQ(listed, 2u);
  EXPECT_EQ(db.Sql("SELECT count(*) FROM labels"), "1\n");
  // The next reservation follows on: the one cut off was found, not taken twice.
  EXPECT_EQ(rec.ReserveNextSerial(holder, 100000).value, 100001);
}

TEST(SharedRecordReconnect, SeveralHostsAndAServerThatStaysAwayForTheRetryTime) {
  PgBackend db;
  PgServer* server = RequirePgServer();
  ASSERT_TRUE(server && !db.url.empty());
  const int dead = DeadPort();

  // The first host is gone: libpq goes on to the next, and the record takes writes there.
  {
    auto opened = record::OpenUrl(
        Through(db.url, "127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" + std::to_string(server->port())));
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_TRUE(opened.value->BeginBurn(NewBurn("s:/", 100000)).ok());
  }

  // No host answers: the record waits as long as it was told, each pause reported, then fails
  // naming the server without its password.
  const struct {
    int withinMs;
    std::vector<std::int64_t> waited;  // reported before each pause
  } cases[] = {{0, {}}, {3000, {0, 1000, 2000}}, {2500, {0, 1000}}};
  for (const auto& c : cases) {
    std::vector<std::int64_t> waited;
    std::vector<std::int64_t> paused;
    record::OpenOptions options;
    options.reconnect.within = std::chrono::milliseconds(c.withinMs);
    options.reconnect.pause = [&](std::chrono::milliseconds ms) { paused.push_back(ms.count()); };
    options.reconnect.waiting = [&](std::chrono::milliseconds ms) { waited.push_back(ms.count()); };
    const auto opened = record::OpenUrl("postgresql://pelmo:s3cret-word@127.0.0.1:" + std::to_string(dead) + "/pelmo", options);
    EXPECT_FALSE(opened.ok()) << c.withinMs;
    EXPECT_EQ(waited, c.waited) << c.withinMs;
    EXPECT_EQ(paused, std::vector<std::int64_t>(c.waited.size(), 1000)) << c.withinMs;
    EXPECT_EQ(opened.error.find("s3cret"), std::string::npos) << opened.error;
    EXPECT_NE(opened.error.find("postgresql://pelmo:***@127.0.0.1:"), std::string::npos) << opened.error;
  }

  // A record whose server went away mid-life and came back within the retry time goes on.
  record::OpenOptions options;
  options.reconnect.within = std::chrono::milliseconds(5000);
  int pauses = 0;
  options.reconnect.pause = [&](std::chrono::milliseconds) {
    if (++pauses == 2) {
      ASSERT_TRUE(server->Start()) << server->error();
    }
  };
  auto opened = db.Open(options);
  ASSERT_TRUE(opened.ok()) << opened.error;
  ASSERT_TRUE(server->Stop());
  const auto row = NewBurn("s:/", 100001);
  EXPECT_TRUE(opened.value->BeginBurn(row).ok());
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(db.Sql("SELECT serial FROM burns ORDER BY serial"), "100000\n100001\n");
}

}  // namespace
}  // namespace pelmo::test
