// Line-wide serials and burns written from elsewhere: the same contract on both back ends, and
// the shared record under stations that start and allocate at once.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/record/record_fixture.h"

namespace pelmo::test {
namespace {

using record::Outcome;
using record::PutResult;
using record::SerialHolder;

const char* kChipA = "0102030405060708090A";
const char* kChipB = "1112131415161718191A";

template <typename Backend>
using SerialContract = RecordContract<Backend>;
TYPED_TEST_SUITE(SerialContract, Backends, BackendName);

TYPED_TEST(SerialContract, ReservationsFollowTheHighestUsedOrReservedSerialAcrossModelsAndStations) {
  auto& r = *this->rec;
  const SerialHolder a{"a:/", 1}, a2{"a:/", 2}, b{"b:/", 1};
  // An empty record starts at the lowest serial the station accepts.
  EXPECT_EQ(r.NextFreeSerial(100000).value, 100000);
  EXPECT_EQ(r.ReserveNextSerial(a, 100000).value, 100000);
  EXPECT_EQ(r.ReserveNextSerial(a2, 100000).value, 100001);
  // A unit of another model and station carrying a higher serial moves every allocation past it.
  auto other = NewBurn("c:/", 100050);
  other.model = "Q60";
  ASSERT_TRUE(r.BeginBurn(other).ok());
  EXPECT_EQ(r.NextFreeSerial(100000).value, 100002);  // not used yet: does not count
  ASSERT_TRUE(r.MarkSerialUsed(other.uuid).ok());
  EXPECT_EQ(r.NextFreeSerial(100000).value, 100051);
  EXPECT_EQ(r.ReserveNextSerial(b, 100000).value, 100051);

  // A typed serial fits: a free one is reserved, one held elsewhere is refused naming its holder,
  // the holder's own is kept, and the next allocation goes past the typed one.
  ASSERT_TRUE(r.ReserveSerial(200000, b).ok());
  const auto held = r.ReserveSerial(100000, b);
  EXPECT_FALSE(held.ok());
  EXPECT_NE(held.error.find("reserved by a:/ lane 1"), std::string::npos) << held.error;
  EXPECT_TRUE(r.ReserveSerial(100000, a).ok());
  EXPECT_EQ(r.ReserveNextSerial(a, 100000).value, 200001);

  // Released serials are free again unless the unit carries them; only the holder releases.
  ASSERT_TRUE(r.ReleaseSerial(200001, b).ok());
  ASSERT_TRUE(r.ReleaseSerial(200001, a).ok());
  ASSERT_TRUE(r.CommitSerial(200000, b).ok());
  EXPECT_FALSE(r.CommitSerial(100001, b).ok());  // a2 holds it
  ASSERT_TRUE(r.ReleaseSerial(200000, b).ok());  // committed: stays
  EXPECT_EQ(r.NextFreeSerial(100000).value, 200001);

  // A station that starts again gives back what it left reserved, and nothing of the others.
  const auto released = r.ReleaseStationSerials("a:/");
  ASSERT_TRUE(released.ok()) << released.error;
  EXPECT_EQ(released.value, 2);  // 100000 and 100001
  EXPECT_EQ(this->Sql("SELECT serial, station, lane, used FROM serial_reservations ORDER BY serial"),
            "100051|b:/|1|0\n200000|b:/|1|1\n");
}

TYPED_TEST(SerialContract, PutBurnWritesABurnOnceByUuidAndCompletesOneInProgress) {
  auto& r = *this->rec;
  const std::vector<record::AttemptRow> runs = {{"foo.hex", 1, "t1", 10, "timed-out", ""},
                                                {"foo.hex", 2, "t2", 20, "passed", ""},
                                                {"dst_foo.hex", 1, "t3", 30, "passed", ""}};
  // A burn from another record file, whole.
  const auto done = Finished(NewBurn("old:/", 100000), Outcome::Verified, kChipA, "0123456789AB", true);
  EXPECT_EQ(r.PutBurn(done, runs).value, PutResult::Added);
  EXPECT_EQ(r.PutBurn(done, runs).value, PutResult::Unchanged);

  // A burn this record saw begin (with its first run) and whose end was kept elsewhere.
  const auto begun = NewBurn("s:/", 100001);
  ASSERT_TRUE(r.BeginBurn(begun).ok());
  ASSERT_TRUE(r.AddAttempt(begun.uuid, runs[0]).ok());
  auto ended = Finished(begun, Outcome::FlashFailed, kChipB, "BBBBBBBBBBBB", true);
  ended.failureReason = "loader failed";
  EXPECT_EQ(r.PutBurn(ended, runs).value, PutResult::Completed);
  EXPECT_EQ(r.PutBurn(ended, runs).value, PutResult::Unchanged);

  // An unfinished burn kept elsewhere arrives as it was.
  auto open = NewBurn("s:/", 100002);
  EXPECT_EQ(r.PutBurn(open, {}).value, PutResult::Added);

  EXPECT_EQ(this->Sql("SELECT serial, outcome, serial_used, chip_id, failure_reason, "
                      "(SELECT count(*) FROM attempts a WHERE a.burn_uuid = b.uuid) FROM burns b ORDER BY serial"),
            std::string("100000|verified|1|") + kChipA + "||3\n" + "100001|flash-failed|1|" + kChipB +
                "|loader failed|3\n" + "100002|in-progress|0|||0\n");
  EXPECT_FALSE(r.PutBurn(record::BurnRow{}, {}).ok());  // no uuid
}

// --- the shared record ---

TEST(SharedRecord, StationsStartingAtOnceMigrateOnce) {
  PgBackend db;
  ASSERT_FALSE(db.url.empty()) << PgServer::Shared().error();
  constexpr int kStations = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kStations; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(record::OpenUrl(db.url).ok() ? 0 : 1);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string versions;
  for (int v = 1; v <= record::kSchemaVersion; ++v) versions += std::to_string(v) + "|1\n";
  EXPECT_EQ(Psql(db.url, "SELECT version, count(*) FROM migrations GROUP BY version ORDER BY version"), versions);
  EXPECT_EQ(Psql(db.url, "SELECT count(*) FROM serial_lock"), "1\n");

  // A reader needs the schema as this program knows it; a newer one that this version may no
  // longer write is refused.
  Psql(db.url, "INSERT INTO migrations VALUES (99, 'later'); UPDATE meta SET value = 99 WHERE key = 'compatible_version'");
  for (const bool readOnly : {false, true}) {
    const auto opened = record::OpenUrl(db.url, {.readOnly = readOnly});
    EXPECT_FALSE(opened.ok());
    EXPECT_NE(opened.error.find("newer than this program"), std::string::npos) << opened.error;
  }
}

TEST(SharedRecord, ManyConnectionsAllocateEverySerialOnce) {
  PgBackend db;
  ASSERT_TRUE(db.Open().ok()) << PgServer::Shared().error();
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto opened = db.Open();
      if (!opened.ok()) {
        errors[t] = opened.error;
        return;
      }
      const SerialHolder me{"host" + std::to_string(t / 2) + ":/", t % 2 + 1};
      for (int i = 0; i < kEach; ++i) {
        // Now and then a typed serial, as an operator would type one: it is refused only when
        // someone else holds it already.
        if (i % 10 == 9) {
          const int typed = 500000 + t * 100 + i;
          const auto s = opened.value->ReserveSerial(typed, me);
          // The holder's own reservation (it may have got it as a next serial) is kept, not new.
          if (s.ok() && std::find(got[t].begin(), got[t].end(), typed) == got[t].end()) got[t].push_back(typed);
          else if (s.error.find("reserved by") == std::string::npos) errors[t] = s.error;
          continue;
        }
        const auto r = opened.value->ReserveNextSerial(me, 100000);
        if (!r.ok()) {
          errors[t] = r.error;
          return;
        }
        got[t].push_back(r.value);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  std::size_t count = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    count += got[t].size();
    all.insert(got[t].begin(), got[t].end());
  }
  EXPECT_GE(count, std::size_t{kThreads * kEach * 9 / 10});
  EXPECT_EQ(all.size(), count) << "a serial was handed out twice";
  EXPECT_EQ(Psql(db.url, "SELECT count(*), count(DISTINCT serial) FROM serial_reservations"),
            std::to_string(count) + "|" + std::to_string(count) + "\n");
}

// Runs SQL on a connection of the test's own; "" or the server's message.
std::string Exec(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(r);
  std::string error = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
  PQclear(r);
  return error;
}

TEST(SharedRecord, ASerialTwoStationsBindAtOnceIsFoundByTheCheck) {
  PgBackend db;
  auto a = db.Open();
  auto b = db.Open();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
  const auto first = NewBurn("a:/", 100001);
  const auto second = NewBurn("b:/", 100001);
  ASSERT_TRUE(a.value->BeginBurn(first).ok());
  ASSERT_TRUE(b.value->BeginBurn(second).ok());

  // Station a binds serial 100001 in a transaction that stays open while station b binds it to
  // another chip: neither sees the other's row before it commits.
  PGconn* open = PQconnectdb(db.url.c_str());
  ASSERT_EQ(PQstatus(open), CONNECTION_OK) << PQerrorMessage(open);
  ASSERT_EQ(Exec(open, "BEGIN"), "");
  ASSERT_EQ(Exec(open, std::string("UPDATE burns SET chip_id = '") + kChipA +
                           "', encoded_id = 'AAAAAAAAAAAA' WHERE uuid = '" + first.uuid + "'"),
            "");
  std::string bound;
  std::thread stationB([&] { bound = b.value->NoteIdentity(second.uuid, kChipB, 100001, "BBBBBBBBBBBB").error; });
  // Station b's write waits for station a's key, at most a while.
  bool waits = false;
  for (int i = 0; i < 200 && !waits; ++i) {
    waits = Psql(db.url, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1\n";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waits) << "the second binding did not wait for the first";
  EXPECT_EQ(Exec(open, "COMMIT"), "");
  stationB.join();
  PQfinish(open);
  EXPECT_EQ(bound, "");

  const auto report = a.value->Check();
  ASSERT_TRUE(report.ok()) << report.error;
  ASSERT_EQ(report.value.serials.size(), 1u);
  EXPECT_EQ(report.value.serials[0].serial, 100001);
  EXPECT_EQ(report.value.serials[0].chipIds, (std::vector<std::string>{kChipA, kChipB}));
}

TEST(SharedRecord, APasswordNeverReachesAnErrorText) {
  EXPECT_EQ(record::RedactUrl("postgresql://line:s3cret@db.example:5432/pelmo"),
            "postgresql://line:***@db.example:5432/pelmo");
  EXPECT_EQ(record::RedactUrl("postgresql://line@db/pelmo?sslmode=require&password=s3cret"),
            "postgresql://line@db/pelmo?sslmode=require&password=***");
  EXPECT_FALSE(record::UrlHasPassword("postgresql://line@db:5432/pelmo"));
  EXPECT_TRUE(record::UrlHasPassword("postgres://line:x@db/pelmo"));
  EXPECT_TRUE(record::IsDatabaseUrl("postgres://db/pelmo"));
  EXPECT_FALSE(record::IsDatabaseUrl("pelmo-records.sqlite"));

  PgServer* server = RequirePgServer();
  ASSERT_NE(server, nullptr);
  const std::string cases[] = {
      // Nothing listens on port 1.
      "postgresql://line:s3cret-word@127.0.0.1:1/pelmo",
      // A server that is there, a database that is not.
      "postgresql://pelmo:s3cret-word@127.0.0.1:" + std::to_string(server->port()) + "/no_such_db",
      "postgresql://pelmo@127.0.0.1:" + std::to_string(server->port()) + "/no_such_db?password=s3cret-word",
  };
  for (const auto& url : cases) {
    const auto opened = record::OpenUrl(url, {.wait = std::chrono::milliseconds(2000)});
    EXPECT_FALSE(opened.ok()) << url;
    EXPECT_EQ(opened.error.find("s3cret"), std::string::npos) << opened.error;
    EXPECT_NE(opened.error.find("***"), std::string::npos) << opened.error;
  }
}

TEST(SharedRecord, ImportUploadsAnEarlierStationFileOnceAndListsSerialClashes) {
  PgBackend db;
  auto shared = db.Open();
  ASSERT_TRUE(shared.ok()) << shared.error;
  // The line already has serial 100001 on chip B.
  ASSERT_TRUE(shared.value->PutBurn(Finished(NewBurn("b:/", 100001), Outcome::Verified, kChipB, "BBBBBBBBBBBB", true), {}).ok());

  TempDir dir("pelmo-import");
  const auto file = dir.path() / "old.sqlite";
  {
    auto old = std::move(record::Open(file.string()).value);
    for (int serial : {100000, 100001}) {
      const auto row = NewBurn("a:/", serial);
      ASSERT_TRUE(old->BeginBurn(row).ok());
      ASSERT_TRUE(old->AddAttempt(row.uuid, {"foo.hex", 1, row.startedAt, 10, "passed", ""}).ok());
      ASSERT_TRUE(old->FinishBurn(Finished(row, Outcome::Verified, kChipA, "AAAAAAAAAAA" + std::to_string(serial % 10), true)).ok());
    }
  }
  WriteFile(dir.path() / "pelmo.toml", "[record]\nurl = \"" + db.url + "\"\n");
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--station-dir", dir.dir(), "records"});
    return RunProgram(std::filesystem::path(PELMO_STATION_DIR) / "pelmo-cli", args);
  };

  const auto first = cli({"import", file.string()});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("imported 2 burns"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(std::string("serial 100001 of chip ") + kChipA), std::string::npos) << first.out;
  const auto again = cli({"import", file.string()});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("imported 0 burns, completed 0, 2 were there already"), std::string::npos) << again.out;
  EXPECT_EQ(Psql(db.url, "SELECT count(*), count(DISTINCT uuid) FROM burns"), "3|3\n");
  EXPECT_EQ(Psql(db.url, "SELECT count(*) FROM attempts"), "2\n");

  // The listing and the check read the shared record, every station's burns.
  const auto listed = cli({"--format", "csv"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(",a:/,"), std::string::npos);
  EXPECT_NE(listed.out.find(",b:/,"), std::string::npos);
  const auto check = cli({"check"});
  EXPECT_EQ(check.exitCode, 1) << check.err;
  EXPECT_NE(check.out.find("serial 100001 used on 2 chips"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace pelmo::test
