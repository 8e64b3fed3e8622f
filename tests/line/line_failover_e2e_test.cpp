// pelmo-line when the line's database server fails over: a primary and a streaming standby of the
// test's own on loopback ports, the real pelmo-line on a URI that names both (as the stations'
// URI does). The primary is stopped in immediate mode and the standby promoted a little later:
// meanwhile every answer comes at once (the record's data, or 503 with a short reason), never a
// hang, and the program keeps running; after the promotion it answers from the new primary,
// counters included.
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "record/record.h"
#include "tests/record/record_fixture.h"
#include "tests/support/background_program.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Writes a verified unit with `serial` into the record at `url`.
void BurnVerified(record::Record& rec, int serial) {
  const auto row = NewBurn("line-1:/opt/pelmo/", serial);
  ASSERT_TRUE(rec.BeginBurn(row).ok());
  char chip[21];
  std::snprintf(chip, sizeof chip, "%020d", serial);
  const auto done = rec.FinishBurn(Finished(row, record::Outcome::Verified, chip, "0123456789AB", true));
  ASSERT_TRUE(done.ok()) << done.error;
}

TEST(LineFailover, AnswersAtOnceWhileTheServerIsGoneAndFromThePromotedStandbyAfter) {
  PgServer primary;
  ASSERT_TRUE(primary.running()) << primary.error();
  PgServer standby(PgServer::Config{.standbyOf = &primary});
  ASSERT_TRUE(standby.running()) << standby.error();
  const std::string direct = primary.NewDatabase();
  ASSERT_FALSE(direct.empty()) << primary.error();
  const std::string database = direct.substr(direct.rfind('/') + 1);
  {
    auto rec = record::OpenUrl(direct);
    ASSERT_TRUE(rec.ok()) << rec.error;
    for (int serial = 100001; serial <= 100003; ++serial) BurnVerified(*rec.value, serial);
  }
  const std::string onStandby = standby.Url(database);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Psql(onStandby, "SELECT to_regclass('burns') IS NOT NULL") == "t\n" &&
               Psql(onStandby, "SELECT count(*) FROM burns") == "3\n";
      },
      std::chrono::seconds(30)));
  // The stations' URI: both hosts, and only the one that takes writes.
  const std::string url = "postgresql://" + std::string(PgServer::kUser) + "@127.0.0.1:" + std::to_string(primary.port()) +
                          ",127.0.0.1:" + std::to_string(standby.port()) + "/" + database +
                          "?target_session_attrs=read-write";

  BackgroundProgram line({std::string(PELMO_STATION_DIR) + "/pelmo-line", "--record", url, "--port", "0"});
  const std::string address = line.FirstLine();
  const int port = std::atoi(address.c_str() + address.rfind(':') + 1);
  ASSERT_GT(port, 0) << address;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  const auto verifiedIn = [&](const char* path, const std::string& expected) {
    auto r = client.Get(path);
    return r && r->status == 200 && r->body.find(expected) != std::string::npos;
  };
  ASSERT_TRUE(verifiedIn("/api/summary?since=2000-01-01", "\"verified\": 3"));
  ASSERT_TRUE(WaitUntil([&] { return verifiedIn("/metrics", "outcome=\"verified\"} 3\n"); }, std::chrono::seconds(30)));

  const std::vector<std::string> pages = {"/", "/api/tiles", "/api/summary?since=2000-01-01", "/failures", "/serials",
                                          "/units/100002", "/api/units?serial=100002", "/metrics"};
  ASSERT_TRUE(primary.Crash());
  // No server takes writes now: every page answers at once, with a short reason.
  for (int round = 0; round < 2; ++round) {
    for (const auto& path : pages) {
      const auto start = Clock::now();
      auto r = client.Get(path.c_str());
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      ASSERT_TRUE(r) << path << ": no answer";
      EXPECT_EQ(r->status, 503) << path << ": " << r->body;
      EXPECT_LT(r->body.size(), 4000u) << path;
      EXPECT_LT(took, std::chrono::seconds(10)) << path << " took " << took.count() << " ms";
    }
  }
  ASSERT_TRUE(standby.Promote()) << standby.error();
  const auto promoted = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return verifiedIn("/api/summary?since=2000-01-01", "\"verified\": 3"); }, std::chrono::seconds(30)));
  std::cout << "failover: pelmo-line answered from the promoted standby "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - promoted).count() << " ms after the promotion\n";
  for (const auto& path : pages) {
    auto r = client.Get(path.c_str());
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  }

  // The line goes on writing to the new primary: the pages and the counters take it in.
  {
    auto rec = record::OpenUrl(url);
    ASSERT_TRUE(rec.ok()) << rec.error;
    BurnVerified(*rec.value, 100004);
  }
  EXPECT_TRUE(verifiedIn("/api/summary?since=2000-01-01", "\"verified\": 4"));
  EXPECT_TRUE(verifiedIn("/units/100004", "100004"));
  EXPECT_TRUE(WaitUntil([&] { return verifiedIn("/metrics", "outcome=\"verified\"} 4\n"); }, std::chrono::seconds(30)));
  int status = 0;
  EXPECT_EQ(waitpid(line.pid(), &status, WNOHANG), 0) << "pelmo-line ended";
}

}  // namespace
}  // namespace pelmo::test
