// pelmo-line end to end: the real program over a record made by real burns on the simulated line,
// on SQLite and on PostgreSQL. What it answers is checked against the record as the database's
// own tool reads it.
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/line/line_fixture.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

// Chips of the simulated units: A and C verify at once, B fails once and then verifies.
constexpr const char* kChipA = "00000000000000A1";
constexpr const char* kChipB = "00000000000000B2";
constexpr const char* kChipC = "00000000000000C3";

// Sums a metric's samples by the value of one label.
std::map<std::string, long> SumBy(const std::string& metrics, const std::string& name, const std::string& label) {
  std::map<std::string, long> sums;
  const std::regex sample("^" + name + "\\{([^}]*)\\} ([0-9.e+]+)$");
  const std::regex labelValue(label + "=\"([^\"]*)\"");
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    std::smatch m, l;
    if (!std::regex_match(line, m, sample)) continue;
    const std::string labels = m[1].str();
    if (std::regex_search(labels, l, labelValue)) sums[l[1].str()] += std::stol(m[2].str());
  }
  return sums;
}

// "outcome|count" lines of the database's tool as a map.
std::map<std::string, long> Counts(const std::string& lines) {
  std::map<std::string, long> counts;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const auto bar = line.find('|');
    if (bar != std::string::npos) counts[line.substr(0, bar)] = std::stol(line.substr(bar + 1));
  }
  return counts;
}

template <typename Backend>
class LineE2e : public LineDashboard<Backend> {
 protected:
  // Five presses: A verified, A again killed during its firmware (marked interrupted by the next
  // start: no end time), B's loader dies on every attempt (flash failed), B again verified, C
  // verified.
  void BurnTheLine() {
    ASSERT_EQ(this->BurnUnit(kChipA, 100001), 0);
    KilledDuringTheLoader(kChipA, 100001);
    setenv("PELMO_SIM_LOADER_CRASH", "1", 1);
    ASSERT_EQ(this->BurnUnit(kChipB, 100002), 1);
    unsetenv("PELMO_SIM_LOADER_CRASH");
    ASSERT_EQ(this->BurnUnit(kChipB, 100002), 0);
    ASSERT_EQ(this->BurnUnit(kChipC, 100003), 0);
  }
  void KilledDuringTheLoader(const std::string& chip, int serial);
};

template <typename Backend>
void LineE2e<Backend>::KilledDuringTheLoader(const std::string& chip, int serial) {
  // A slow loader: the station is killed while it programs the firmware.
  setenv("PELMO_SIM_LOADER_SPEED_KIBS", "1", 1);
  setenv("PELMO_SIM_TARGET", (this->stationDir + "unit-" + chip + ".bin").c_str(), 1);
  BackgroundProgram cli({std::string(PELMO_STATION_DIR) + "/pelmo-cli", "--station-dir", this->stationDir, "burn",
                         "--index", "0", "--serial", std::to_string(serial), "--guest"});
  // Killed once the loader runs on the firmware: the serial is bound, the burn in progress.
  const bool flashing = cli.WaitForOutput("烧录:Q58A.hex", std::chrono::seconds(60));
  cli.Kill(SIGKILL);
  unsetenv("PELMO_SIM_LOADER_SPEED_KIBS");
  ASSERT_TRUE(flashing);
}

struct BackendName {
  template <typename B>
  static std::string GetName(int) {
    return B::kName;
  }
};
using Backends = ::testing::Types<StationFileRecord, SharedRecord>;
TYPED_TEST_SUITE(LineE2e, Backends, BackendName);

TYPED_TEST(LineE2e, ApiAndMetricsCountWhatTheRecordHolds) {
  this->BurnTheLine();
  if (this->HasFatalFailure()) return;
  ASSERT_NE(this->StartDashboard().find("http://127.0.0.1:"), std::string::npos) << this->address;

  // Summary: every outcome as the record counts it; B's second burn is not a first pass.
  const auto summary = this->Get("/api/summary");
  ASSERT_TRUE(summary && summary->status == 200) << (summary ? summary->body : "no answer");
  const auto outcomes = Counts(this->backend.Sql("SELECT outcome, count(*) FROM burns GROUP BY outcome"));
  EXPECT_EQ(outcomes, (std::map<std::string, long>{{"flash-failed", 1}, {"interrupted", 1}, {"verified", 3}}));
  for (const auto& [outcome, n] : outcomes) {
    EXPECT_NE(summary->body.find("\"" + outcome + "\": " + std::to_string(n)), std::string::npos) << summary->body;
  }
  EXPECT_NE(summary->body.find("\"first_pass_yield\": 0.6666666667"), std::string::npos) << summary->body;
  EXPECT_NE(summary->body.find("\"units\": 3, \"first_pass\": 2"), std::string::npos) << summary->body;

  // A unit's history: both of B's burns, with every loader run the record holds for them.
  const auto unit = this->Get("/api/units?serial=100002");
  ASSERT_TRUE(unit && unit->status == 200);
  const long attemptsOfB = std::stol(this->backend.Sql(
      "SELECT count(*) FROM attempts WHERE burn_uuid IN (SELECT uuid FROM burns WHERE serial = 100002)"));
  EXPECT_GE(attemptsOfB, 4);  // three failed runs of the firmware, then the good burn's
  const std::regex attempt("\"image\": \"[^\"]+\", \"attempt\": ");
  EXPECT_EQ(std::distance(std::sregex_iterator(unit->body.begin(), unit->body.end(), attempt), std::sregex_iterator()), attemptsOfB)
      << unit->body;
  const auto byChip = this->Get(std::string("/api/units?chip=") + kChipA + "0000");
  ASSERT_TRUE(byChip && byChip->status == 200);
  EXPECT_NE(byChip->body.find("\"serial\":100001"), std::string::npos) << byChip->body;

  // Metrics: well-formed for Prometheus, and the same counts once the first tally has read the
  // record (a scrape before that answers without the counters rather than wait).
  std::optional<httplib::Response> metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto r = this->Get("/metrics");
        if (r && r->status == 200 && r->body.find("\npelmo_units_total{") != std::string::npos) metrics = *r;
        return metrics.has_value();
      },
      std::chrono::seconds(30)));
  TempDir tmp("pelmo-line-metrics");
  WriteFile(tmp.path() / "metrics.txt", metrics->body);
  const auto promtool = FindProgram("promtool");
  ASSERT_TRUE(promtool) << "promtool not found (scripts/setup installs prometheus)";
  const auto check = RunProgram("/bin/sh", {"-c", "\"$0\" check metrics < \"$1\"", promtool->string(),
                                            (tmp.path() / "metrics.txt").string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err << metrics->body;
  EXPECT_EQ(SumBy(metrics->body, "pelmo_units_total", "outcome"), outcomes);
  EXPECT_EQ(SumBy(metrics->body, "pelmo_attempts_total", "result"),
            Counts(this->backend.Sql("SELECT result, count(*) FROM attempts GROUP BY result")));
  EXPECT_EQ(SumBy(metrics->body, "pelmo_cycle_seconds_count", "station"),
            Counts(this->backend.Sql("SELECT station, count(*) FROM burns WHERE ended_at IS NOT NULL GROUP BY station")));
  EXPECT_NE(metrics->body.find("\npelmo_serials_remaining " + std::to_string(999999 - 100003) + "\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("\npelmo_newest_row_age_seconds{station="), std::string::npos);

  // A burn while the dashboard runs: the counters take it in (an ended burn is counted once the
  // scrape before has seen its row).
  ASSERT_EQ(this->BurnUnit("00000000000000D4", 100004), 0);
  ASSERT_TRUE(this->Get("/metrics"));
  const auto later = this->Get("/metrics");
  ASSERT_TRUE(later && later->status == 200);
  EXPECT_EQ(SumBy(later->body, "pelmo_units_total", "outcome"),
            Counts(this->backend.Sql("SELECT outcome, count(*) FROM burns GROUP BY outcome")));
  EXPECT_EQ(SumBy(later->body, "pelmo_attempts_total", "result"),
            Counts(this->backend.Sql("SELECT result, count(*) FROM attempts GROUP BY result")));

  // Export: the rows exactly as pelmo-cli records writes them, the whole record and a period.
  const std::string today = record::LocalDate(std::chrono::system_clock::now());
  for (const std::string& since : {std::string(), today}) {
    const auto exported = this->Get("/api/export?format=csv" + (since.empty() ? "" : "&since=" + since));
    ASSERT_TRUE(exported && exported->status == 200);
    std::vector<std::string> args{"--station-dir", this->stationDir, "records", "--format", "csv"};
    if (!since.empty()) args.insert(args.end(), {"--since", since});
    const auto cli = RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli", args);
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    EXPECT_EQ(exported->body, cli.out) << since;
  }
}

TYPED_TEST(LineE2e, ServingEveryPageLeavesTheRecordAsItWas) {
  this->BurnTheLine();
  if (this->HasFatalFailure()) return;
  // The record as its own tool dumps it (SQLite: and the file's bytes).
  const std::string dumpSql = "SELECT id, uuid, outcome, serial, chip_id, serial_used FROM burns ORDER BY id";
  const std::string before = this->backend.Sql(dumpSql);
  const std::string fileBefore = std::is_same_v<TypeParam, StationFileRecord> ? ReadFile(this->backend.location()) : "";
  this->StartDashboard();
  ASSERT_NE(this->port, 0) << this->address;

  const std::string today = record::LocalDate(std::chrono::system_clock::now());
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/", 200}, {"/?lang=en", 200}, {"/api/tiles", 200}, {"/production", 200}, {"/production?day=" + today + "&lang=en", 200},
      {"/failures", 200}, {"/failures?since=2000-01-01", 200}, {"/serials", 200}, {"/serials?from=100000&to=100010", 200},
      {"/units/100002", 200}, {"/units?q=00000000000000B20000", 200}, {"/units/555555", 404}, {"/api/summary?since=2000-01-01", 200},
      {"/api/units?serial=100001", 200}, {"/api/export?format=csv&since=" + today, 200}, {"/metrics", 200},
      {"/static/chart.js", 200}, {"/static/line.js", 200}, {"/static/line.css", 200},
      // What it was not asked for, and what it cannot read.
      {"/static/../pelmo-records.sqlite", 404}, {"/pelmo-records.sqlite", 404}, {"/api/summary?since=yesterday", 400},
      {"/api/units", 400}, {"/api/units?serial=x", 400}, {"/api/export?format=xml", 400}, {"/serials?from=9&to=1", 400},
      {"/units?q=%3Cscript%3E", 400},
  };
  for (const auto& c : cases) {
    const auto r = this->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << "\n" << r->body.substr(0, 400);
    EXPECT_EQ(r->body.find("<script>alert"), std::string::npos);
  }
  // The unit page lists every loader run of B's two burns.
  const auto page = this->Get("/units/100002?lang=en");
  const long attemptsOfB = std::stol(this->backend.Sql(
      "SELECT count(*) FROM attempts WHERE burn_uuid IN (SELECT uuid FROM burns WHERE serial = 100002)"));
  long rows = 0;
  for (auto at = page->body.find("class=\"attempt\""); at != std::string::npos; at = page->body.find("class=\"attempt\"", at + 1)) ++rows;
  EXPECT_EQ(rows, attemptsOfB);

  this->dashboard.reset();
  EXPECT_EQ(this->backend.Sql(dumpSql), before);
  if (std::is_same_v<TypeParam, StationFileRecord>) {
    EXPECT_TRUE(ReadFile(this->backend.location()) == fileBefore) << "the record file changed";
  }
}

// "Bound" as the station means it: a serial a unit carries or whose encoded ID was issued to a
// chip. A reservation no chip is bound to yet is counted apart, as reserved.
TYPED_TEST(LineE2e, SerialsCountBoundAsTheStationDoes) {
  this->BurnTheLine();
  if (this->HasFatalFailure()) return;
  // D's encoded ID is issued, then its loader dies: 100005 is bound to D and skipped, never used.
  setenv("PELMO_SIM_LOADER_CRASH", "1", 1);
  ASSERT_EQ(this->BurnUnit("00000000000000D4", 100005), 1);
  unsetenv("PELMO_SIM_LOADER_CRASH");
  // Reservations as the line's allocator leaves them (on PostgreSQL it has made its own already):
  // 100007 held with no chip bound yet; 100005 held but already bound; 100003 carried by its unit.
  (void)this->backend.Sql("INSERT INTO serial_reservations(serial, station, lane, reserved_at, used) VALUES "
                    "(100007, 'other:/', 1, '2026-01-01T00:00:00.000+00:00', 0), "
                    "(100005, 'other:/', 1, '2026-01-01T00:00:00.000+00:00', 0), "
                    "(100003, 'other:/', 1, '2026-01-01T00:00:00.000+00:00', 1) ON CONFLICT DO NOTHING");
  this->StartDashboard();
  ASSERT_NE(this->port, 0) << this->address;

  const auto page = this->Get("/serials?from=100000&to=100010&lang=en");
  ASSERT_TRUE(page && page->status == 200);
  const std::pair<const char*, const char*> cells[] = {
      {"used", "3"}, {"bound", "4"}, {"reserved", "1"}, {"skipped", "1"}, {"gaps", "2"},
  };
  for (const auto& [id, value] : cells) {
    EXPECT_NE(page->body.find(std::string("id=\"") + id + "\">" + value + "<"), std::string::npos) << id << "\n" << page->body;
  }
  // Gaps lie between serials someone has; neither end of the range is one.
  EXPECT_NE(page->body.find("<ul class=\"gaps\"><li>100004</li><li>100006</li></ul>"), std::string::npos);
  const auto metrics = this->Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find("\npelmo_serials_reserved 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\npelmo_serials_remaining " + std::to_string(999999 - 100007) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::test

namespace pelmo::test {
namespace {

class LineLogin : public LineDashboard<StationFileRecord> {};

TEST_F(LineLogin, UsersFileAsksEveryRequestForALogin) {
  ASSERT_EQ(BurnUnit("00000000000000A1", 100001), 0);
  // `openssl passwd -6 -salt line5800 'secret & more'`
  WriteFile(stationDir + "users",
            "lead:$6$line5800$q2W4zusDmVFf22d3XfOLTqUL90I89zanrPqOsViZBKTBm4wjLFQ362js5A7JL.31oOEdO6X.CV4NB8fh3HEQ90\n");
  StartDashboard({"--users", stationDir + "users"});
  ASSERT_NE(port, 0) << address;
  struct Case {
    const char* user;
    const char* password;
    int status;
  };
  const Case cases[] = {{nullptr, nullptr, 401}, {"lead", "secret & mor", 401}, {"other", "secret & more", 401},
                        {"lead", "secret & more", 200}};
  for (const auto& c : cases) {
    for (const char* path : {"/", "/metrics", "/api/summary", "/static/chart.js"}) {
      httplib::Client client("127.0.0.1", port);
      if (c.user) client.set_basic_auth(c.user, c.password);
      const auto r = client.Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, c.status) << path << " as " << (c.user ? c.user : "nobody");
    }
  }
}

}  // namespace
}  // namespace pelmo::test
