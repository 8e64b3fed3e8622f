// The dashboard's parts that need no line: settings it parses, the language it picks, the
// record times it reads, the logins it checks, the texts it writes for Prometheus, and the
// tally it keeps of a record written here through the station's own record.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "line/dashboard.h"
#include "line/metrics_tally.h"
#include "line/pages.h"
#include "line/render.h"
#include "line/texts.h"
#include "tests/record/record_fixture.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {
namespace {

using namespace pelmo::line;

TEST(LineParts, ShiftsParse) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"08-16-24", {8, 16, 24}}, {"06-14-22", {6, 14, 22}}, {"24", {24}},
      {"16-08", {}}, {"08-08", {}}, {"0-12", {}}, {"08-25", {}}, {"", {}}, {"8--16", {}}, {"a-b", {}},
  };
  for (const auto& [text, hours] : cases) EXPECT_EQ(ParseShifts(text), hours) << text;
}

TEST(LineParts, LanguageFromParameterThenBrowser) {
  struct Case {
    const char* param;
    const char* accept;
    Lang lang;
  };
  const Case cases[] = {
      {"", "", Lang::Zh}, {"en", "zh-CN", Lang::En}, {"zh", "en-US,en", Lang::Zh}, {"", "en-US,en;q=0.9", Lang::En},
      {"", "zh-CN,en;q=0.8", Lang::Zh}, {"", "de-DE", Lang::Zh}, {"fr", "en", Lang::En},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseLang(c.param, c.accept), c.lang) << c.param << " / " << c.accept;
}

TEST(LineParts, EnglishTextsHoldNoChinese) {
  for (int t = 0; t <= static_cast<int>(Text::NoBurns); ++t) {
    const std::string text = Tr(Lang::En, static_cast<Text>(t));
    EXPECT_FALSE(text.empty()) << t;
    for (const unsigned char c : text) EXPECT_LT(c, 0x80) << text;  // only the CJK pages need more than ASCII
  }
}

TEST(LineParts, RecordTimesBecomeEpochSeconds) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1970-01-01T00:00:00.000+00:00", 0.0},
      {"2026-12-17T10:01:02.500+01:00", 1797498062.5},
      {"2026-12-17T09:01:02-00:00", 1797498062.0},
      {"2026-12-17T04:31:02.500-04:30", 1797498062.5},
      {"2026-12-17T10:01:02.500", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(EpochSeconds(text), seconds) << text;
}

TEST(LineParts, UsersFileAndPasswords) {
  TempDir dir("pelmo-line-users");
  // Made with `openssl passwd -6 -salt line5800 'secret & more'`.
  const std::string hash = "$6$line5800$q2W4zusDmVFf22d3XfOLTqUL90I89zanrPqOsViZBKTBm4wjLFQ362js5A7JL.31oOEdO6X.CV4NB8fh3HEQ90";
  WriteFile(dir.path() / "users", "# supervisors\n\nlead:" + hash + "\r\n");
  const auto users = LoadUsers((dir.path() / "users").string());
  ASSERT_TRUE(users.ok()) << users.error;
  ASSERT_EQ(users.value.count("lead"), 1u);
  EXPECT_TRUE(PasswordMatches("secret & more", users.value.at("lead")));
  EXPECT_FALSE(PasswordMatches("secret & mor", users.value.at("lead")));
  EXPECT_FALSE(PasswordMatches("", users.value.at("lead")));
  EXPECT_FALSE(PasswordMatches("anything", "*"));

  for (const char* bad : {"lead secret\n", "lead:plaintext\n", "# nobody\n", ":$6$x$y\n"}) {
    WriteFile(dir.path() / "bad", bad);
    EXPECT_FALSE(LoadUsers((dir.path() / "bad").string()).ok()) << bad;
  }
  EXPECT_FALSE(LoadUsers((dir.path() / "missing").string()).ok());
}

TEST(LineParts, MetricLabelsAndPageTextsAreEscaped) {
  MetricsData m;
  m.units.push_back({"host:/a \"b\"\\c\nd/", 2, "Q58", "verified", 7});
  const std::string text = MetricsText(m, std::chrono::system_clock::now());
  EXPECT_NE(text.find(R"(pelmo_units_total{station="host:/a \"b\"\\c\nd/",lane="2",model="Q58",outcome="verified"} 7)"),
            std::string::npos)
      << text;
  EXPECT_EQ(Html("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
}

std::map<std::string, long> UnitsByOutcome(const MetricsData& m) {
  std::map<std::string, long> counts;
  for (const auto& u : m.units) counts[u.outcome] += u.count;
  return counts;
}

// A burn left in progress (its station gone before it could mark it interrupted) holds back
// nothing but itself; once it ends it is counted, and every burn only once.
TEST(LineParts, TallyTakesEachEndedBurnOnceAroundABurnLeftInProgress) {
  SqliteBackend backend;
  auto opened = backend.Open();
  ASSERT_TRUE(opened.ok()) << opened.error;
  record::Record& rec = *opened.value;
  using record::Outcome;
  const auto left = NewBurn("a:/", 100001);
  ASSERT_TRUE(rec.BeginBurn(left).ok());
  // Chip B fails, then verifies with the same serial; it is one unit, and not a first pass.
  for (const auto outcome : {Outcome::FlashFailed, Outcome::Verified}) {
    const auto burn = NewBurn("b:/", 100002);
    ASSERT_TRUE(rec.BeginBurn(burn).ok());
    ASSERT_TRUE(rec.FinishBurn(Finished(burn, outcome, "0000000000000000000B", "A1B2C3D4E5F6", outcome == Outcome::Verified)).ok());
  }
  auto reader = record::OpenDatabase(backend.location());
  ASSERT_TRUE(reader.ok()) << reader.error;
  Queries q(*reader.record);
  MetricsTally tally;
  ASSERT_EQ(tally.Update(q), "");
  EXPECT_EQ(UnitsByOutcome(tally.Counters()), (std::map<std::string, long>{{"flash-failed", 1}, {"verified", 1}}));

  // The station comes back: the open burn ends as interrupted, and chip C verifies.
  ASSERT_TRUE(rec.FinishBurn(Finished(left, Outcome::Interrupted, "", "", false)).ok());
  const auto c = NewBurn("a:/", 100003);
  ASSERT_TRUE(rec.BeginBurn(c).ok());
  ASSERT_TRUE(rec.FinishBurn(Finished(c, Outcome::Verified, "0000000000000000000C", "A1B2C3D4E5F7", true)).ok());
  const std::map<std::string, long> all{{"flash-failed", 1}, {"interrupted", 1}, {"verified", 2}};
  // A new row joins once an earlier Update has seen its id; further Updates add nothing.
  for (int update = 0; update < 3; ++update) ASSERT_EQ(tally.Update(q), "");
  EXPECT_EQ(UnitsByOutcome(tally.Counters()), all);

  // The tally holds every first pass now, and a summary over its days says what one over the
  // record alone says.
  const SettledDays held = tally.Days("2000-01-01", "", "");
  EXPECT_EQ(held.upTo, 4);
  EXPECT_TRUE(held.open.empty());
  EXPECT_EQ(held.yieldByStation.at("a:/").units + held.yieldByStation.at("b:/").units, 2);
  const Scope scope{"2000-01-01", std::nullopt, std::nullopt};
  const auto fromTally = q.Summarize(scope, held);
  const auto fromRecord = q.Summarize(scope);
  ASSERT_TRUE(fromTally.ok() && fromRecord.ok()) << fromTally.error << fromRecord.error;
  EXPECT_EQ(fromRecord.value.yield.units, 2);
  EXPECT_EQ(fromRecord.value.yield.firstPass, 1);
  EXPECT_EQ(fromTally.value.yield.units, fromRecord.value.yield.units);
  EXPECT_EQ(fromTally.value.yield.firstPass, fromRecord.value.yield.firstPass);
  EXPECT_EQ(fromTally.value.outcomes, fromRecord.value.outcomes);
  ASSERT_EQ(fromTally.value.stations.size(), fromRecord.value.stations.size());
  for (std::size_t i = 0; i < fromRecord.value.stations.size(); ++i) {
    EXPECT_EQ(fromTally.value.stations[i].outcomes, fromRecord.value.stations[i].outcomes);
  }
  EXPECT_EQ(held.outcomes.size(), 4u);  // a:/ interrupted and verified, b:/ flash-failed and verified
  const auto lanesFromTally = q.FailuresByLane(scope, held);
  const auto lanesFromRecord = q.FailuresByLane(scope);
  ASSERT_TRUE(lanesFromTally.ok() && lanesFromRecord.ok());
  ASSERT_EQ(lanesFromTally.value.size(), 2u);
  for (std::size_t i = 0; i < lanesFromRecord.value.size(); ++i) {
    EXPECT_EQ(lanesFromTally.value[i].burns, lanesFromRecord.value[i].burns);
    EXPECT_EQ(lanesFromTally.value[i].failed, lanesFromRecord.value[i].failed);
  }
}

// The export of a period pages by id down to the lowest id the period can hold. Ids need not
// follow the start times (a station's journal sends its burns late), and a time's text need not
// sort as its instant (a station of another UTC offset): the bound must keep every burn of the
// period and the pages must keep only those, so the export is the one an unbounded query gives.
template <typename Backend>
class LinePartsRecord : public ::testing::Test {
 protected:
  Backend backend;
};
TYPED_TEST_SUITE(LinePartsRecord, Backends, BackendName);

TYPED_TEST(LinePartsRecord, ExportBoundKeepsEveryBurnOfThePeriod) {
  auto opened = this->backend.Open();
  ASSERT_TRUE(opened.ok()) << opened.error;
  const auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  const std::string since = record::LocalDate(now - hours(48));
  const auto start = record::LocalDayStartMs(since);
  ASSERT_TRUE(start.has_value());
  // The instant `ms` as a station `offsetHours` from UTC writes it.
  const auto writtenAt = [](std::int64_t ms, int offsetHours) {
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:00", offsetHours < 0 ? '-' : '+', std::abs(offsetHours));
    return record::UtcWallText(ms + offsetHours * 3600000LL) + ".000" + offset;
  };
  // Ids 1 to 7 in this order: before the period, in it, in it but earlier than id 2, before, in,
  // in it though its text sorts before the period's day, before it though its text sorts inside.
  std::vector<std::string> times;
  for (const auto age : {hours(24 * 6), hours(1), hours(30), hours(24 * 4), hours(0)}) times.push_back(record::FormatLocalTime(now - age));
  times.push_back(writtenAt(*start + 3600000, -12));
  times.push_back(writtenAt(*start - 3600000, 14));
  for (const auto& time : times) {
    const auto burn = NewBurn("a:/", 100001, time);
    ASSERT_TRUE(opened.value->BeginBurn(burn).ok()) << time;
  }
  auto reader = record::OpenDatabase(this->backend.location());
  ASSERT_TRUE(reader.ok()) << reader.error;
  const auto low = Queries(*reader.record).LowestIdSince(since);
  ASSERT_TRUE(low.ok()) << low.error;
  ASSERT_TRUE(low.value.has_value());
  EXPECT_LE(*low.value, 2);
  EXPECT_FALSE(Queries(*reader.record).LowestIdSince("2999-01-01").value.has_value());

  const auto ids = [&](std::optional<std::int64_t> fromId) {
    record::QueryFilter filter;
    filter.since = since;
    filter.fromId = fromId;
    filter.limit = 1;  // a page a burn, as the export's pages of a thousand
    std::vector<std::int64_t> out;
    for (;;) {
      const auto page = opened.value->Query(filter);
      EXPECT_TRUE(page.ok()) << page.error;
      if (!page.ok() || page.value.empty()) return out;
      out.push_back(page.value.back().id);
      filter.beforeId = page.value.back().id;
    }
  };
  EXPECT_EQ(ids(low.value), (std::vector<std::int64_t>{6, 5, 3, 2}));
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::int64_t>{6, 5, 3, 2}));
}

// A station of a newer version may have migrated the record further; the dashboard reads it as
// long as the record says its own version may still use it (the compatible version), and
// refuses it with the reason when not.
TEST(LineParts, ReadsANewerRecordOfACompatibleVersion) {
  SqliteBackend backend;
  {
    auto opened = backend.Open();
    ASSERT_TRUE(opened.ok()) << opened.error;
    const auto burn = NewBurn("a:/", 100001);
    ASSERT_TRUE(opened.value->BeginBurn(burn).ok());
    ASSERT_TRUE(opened.value->FinishBurn(Finished(burn, record::Outcome::Verified, "0000000000000000000A", "A1B2C3D4E5F6", true)).ok());
  }
  const int newer = record::kSchemaVersion + 1;
  const struct {
    int compatible;
    bool served;
  } cases[] = {{record::kSchemaVersion, true}, {newer, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("compatible version " + std::to_string(c.compatible));
    (void)backend.Sql("PRAGMA user_version = " + std::to_string(newer) + "; UPDATE meta SET value = " + std::to_string(c.compatible) +
                " WHERE key = 'compatible_version'");
    DashboardOptions options;
    options.record = backend.location();
    options.port = 0;
    Dashboard dashboard(options);
    const std::string error = dashboard.Start();
    if (!c.served) {
      EXPECT_NE(error.find("newer"), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    std::thread serving([&] { dashboard.Serve(); });
    const int port = std::atoi(dashboard.Address().c_str() + dashboard.Address().rfind(':') + 1);
    httplib::Client client("127.0.0.1", port);
    const std::pair<const char*, const char*> answers[] = {
        {"/api/summary?since=2000-01-01", "\"verified\": 1"}, {"/api/units?serial=100001", "0000000000000000000A"},
        {"/api/export?format=csv", "0000000000000000000A"}};
    for (const auto& [path, holds] : answers) {
      const auto r = client.Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 200) << path << ": " << r->body;
      EXPECT_NE(r->body.find(holds), std::string::npos) << path << ": " << r->body;
    }
    dashboard.Stop();
    serving.join();
  }
}

}  // namespace
}  // namespace pelmo::test
