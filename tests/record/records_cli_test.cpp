// pelmo-cli records as a line engineer runs it, over a record in a station folder of its own.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "record/listing.h"
#include "tests/record/record_fixture.h"

namespace pelmo::test {
namespace {

using record::Outcome;

class RecordsCli : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir.path() / "pelmo.toml", "[record]\npath = \"line.sqlite\"\n"); }

  ProgramRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--station-dir", dir.dir(), "records"});
    return RunProgram(std::filesystem::path(PELMO_STATION_DIR) / "pelmo-cli", args);
  }

  [[nodiscard]] std::filesystem::path file() const { return dir.path() / "line.sqlite"; }

  std::unique_ptr<record::Record> OpenRecord() {
    auto opened = record::Open(file().string());
    EXPECT_TRUE(opened.ok()) << opened.error;
    return std::move(opened.value);
  }

  void AddBurn(record::Record& rec, int serial, const std::string& chip, Outcome outcome = Outcome::Verified) {
    const auto row = NewBurn("host:/line/", serial);
    ASSERT_TRUE(rec.BeginBurn(row).ok());
    ASSERT_TRUE(rec.AddAttempt(row.uuid, {"foo.hex", 1, row.startedAt, 10, {}, ""}).ok());
    ASSERT_TRUE(rec.FinishBurn(Finished(row, outcome, chip, "0123456789AB", true)).ok());
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  TempDir dir{"pelmo-records-cli"};
};

const char* kCsvHeader =
    "started_at,station,operator,model,firmware,firmware_sha256,chip_id,serial,encoded_id,outcome,attempts,"
    "duration_ms,lane,probe\r";

TEST_F(RecordsCli, NoRecordYetIsAnEmptyListingAndCreatesNothing) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, record::TableHeader()},
      {{"--format", "csv"}, std::string(kCsvHeader) + "\n"},
      {{"--format", "json"}, "[]\n"},
      {{"--serial", "100000"}, record::TableHeader()},
      {{"check"}, ""},
  };
  for (const auto& c : cases) {
    const auto run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find("no record yet"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // pelmo.toml alone
}

TEST_F(RecordsCli, ListsNewestFirstWithFilters) {
  {
    auto rec = OpenRecord();
    AddBurn(*rec, 100000, "0102030405060708090A");
    AddBurn(*rec, 100001, "1112131415161718191A", Outcome::FlashFailed);
    AddBurn(*rec, 100002, "0102030405060708090A");
  }
  const auto serialsOf = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "csv"});
    const auto run = Cli(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(lines[0], kCsvHeader);
    }
    std::vector<std::string> serials;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t at = 0;
      for (int comma = 0; comma < 7; ++comma) at = lines[i].find(',', at) + 1;
      serials.push_back(lines[i].substr(at, 6));
    }
    return serials;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(serialsOf({}), (V{"100002", "100001", "100000"}));
  EXPECT_EQ(serialsOf({"--last", "2"}), (V{"100002", "100001"}));
  EXPECT_EQ(serialsOf({"--serial", "100001"}), (V{"100001"}));
  EXPECT_EQ(serialsOf({"--chip", "0102030405060708090a"}), (V{"100002", "100000"}));
  EXPECT_EQ(serialsOf({"--since", "2000-01-01"}).size(), 3u);
  EXPECT_TRUE(serialsOf({"--since", "2999-01-01"}).empty());

  const auto table = Cli({});
  EXPECT_EQ(table.exitCode, 0);
  EXPECT_EQ(Lines(table.out).size(), 4u);
  EXPECT_NE(table.out.find("flash-failed"), std::string::npos);

  const auto json = Cli({"--format", "json", "--last", "1"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_NE(json.out.find("\"serial\":100002"), std::string::npos);
  EXPECT_EQ(json.out.find("\"serial\":100001"), std::string::npos);

  EXPECT_EQ(Cli({"--since", "17.12.2026"}).exitCode, 2);
  EXPECT_EQ(Cli({"--format", "xml"}).exitCode, 2);
}

TEST_F(RecordsCli, LongListingsRunOverManyPagesWithoutLosingARow) {
  OpenRecord();
  Sqlite3(file(),
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1202) "
          "INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, os_user, model, "
          "firmware, firmware_size, firmware_sha256, chip_id, serial, encoded_id, outcome, serial_used) "
          "SELECT 'u' || i, '2026-12-17T10:00:00.000+01:00', '2026-12-17T10:00:30.000+01:00', 's:/', '1', "
          "'op', 'line', 'Q58', 'foo.hex', 1, 'aa', printf('%020X', i), 100000 + i, '0123456789AB', "
          "'verified', 1 FROM n");
  const auto all = Cli({"--format", "csv"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  const auto lines = Lines(all.out);
  ASSERT_EQ(lines.size(), 1204u);
  EXPECT_NE(lines[1].find(",101202,"), std::string::npos);
  EXPECT_NE(lines[1203].find(",100000,"), std::string::npos);
  std::vector<std::string> sorted(lines.begin() + 1, lines.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(Lines(Cli({"--format", "csv", "--last", "1100"}).out).size(), 1101u);
}

TEST_F(RecordsCli, CheckExitsOneOnlyForIdentitiesCarriedTwice) {
  {
    auto rec = OpenRecord();
    AddBurn(*rec, 100000, "0102030405060708090A");
    AddBurn(*rec, 100000, "0102030405060708090A");  // the same unit burned again
    ASSERT_TRUE(rec->BeginBurn(NewBurn("host:/line/", 100001)).ok());
    ASSERT_EQ(rec->MarkInterrupted("host:/line/").value, 1);
  }
  const auto clean = Cli({"check"});
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("interrupted burn"), std::string::npos) << clean.out;

  {
    auto rec = OpenRecord();
    AddBurn(*rec, 100000, "1112131415161718191A");
  }
  const auto twice = Cli({"check"});
  EXPECT_EQ(twice.exitCode, 1) << twice.out << twice.err;
  EXPECT_NE(twice.out.find("serial 100000 used on 2 chips"), std::string::npos) << twice.out;
  EXPECT_NE(twice.out.find("encoded ID 0123456789AB verified on 2 chips"), std::string::npos) << twice.out;
}

TEST_F(RecordsCli, ReadingARecordOfAnOlderVersionLeavesItAsItWas) {
  {
    auto rec = OpenRecord();
    AddBurn(*rec, 100000, "0102030405060708090A");
    AddBurn(*rec, 100000, "1112131415161718191A");
  }
  // As a station of version 7 left it: the listing and the check read it, only a station brings it up to date.
  Sqlite3(file(), "DROP TRIGGER burns_check_findings_insert; DROP TRIGGER burns_check_findings_update; "
                  "DROP TABLE check_findings; DELETE FROM migrations WHERE version = 8; PRAGMA user_version=7;");
  const std::string before = ReadFile(file());
  const auto listed = Cli({"--format", "csv"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(Lines(listed.out).size(), 3u) << listed.out;
  const auto check = Cli({"check"});
  EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("serial 100000 used on 2 chips"), std::string::npos) << check.out;
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_EQ(Sqlite3(file(), "PRAGMA user_version"), "7\n");
}

TEST_F(RecordsCli, ARecordThatCannotBeReadIsAnErrorAndStaysAsItWas) {
  const std::string notes(5000, 'n');
  WriteFile(file(), notes);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"check"}}) {
    const auto run = Cli(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("not a database"), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(file()), notes);
}

TEST_F(RecordsCli, ImportLeavesOutRowsThatCannotBeRightAndReadsOnlyARegularFile) {
  const auto source = dir.path() / "old.sqlite";
  std::string good;
  {
    auto old = std::move(record::Open(source.string()).value);
    ASSERT_TRUE(old);
    const auto row = NewBurn("old:/", 100007);
    good = row.uuid;
    ASSERT_TRUE(old->BeginBurn(row).ok());
    ASSERT_TRUE(old->FinishBurn(Finished(row, Outcome::Verified, "0102030405060708090A", "0123456789AB", true)).ok());
  }
  const struct {
    const char* uuid;
    const char* serial;
    const char* outcome;
    const char* startedAt;
    const char* reason;
  } bad[] = {
      {"neg", "-5", "verified", "2026-12-17T10:00:00.000+01:00", "serial -5 is outside 100000-999999"},
      {"max", "2147483647", "verified", "2026-12-17T10:00:00.000+01:00", "serial 2147483647 is outside"},
      {"huge", "4295067296", "verified", "2026-12-17T10:00:00.000+01:00", "is outside"},  // 2^32 + 100000
      {"bogus", "100001", "bogus", "2026-12-17T10:00:00.000+01:00", "outcome"},
      {"yday", "100002", "verified", "yesterday", "\"yesterday\" is not an ISO 8601 time with a UTC offset"},
      {"local", "100003", "verified", "2026-12-17T10:00:00", "is not an ISO 8601 time"},
      {"", "100004", "verified", "2026-12-17T10:00:00.000+01:00", "no uuid"},
  };
  for (const auto& b : bad) {
    Sqlite3(source, std::string("INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, "
                                "os_user, model, firmware, firmware_size, firmware_sha256, chip_id, serial, encoded_id, "
                                "outcome, serial_used) VALUES ('") +
                        b.uuid + "', '" + b.startedAt + "', NULL, 'old:/', '1', 'op', 'line', 'Q58', 'foo.hex', 1, "
                        "'aa', '1112131415161718191A', " + b.serial + ", 'ABCDEF012345', '" + b.outcome + "', 1)");
  }

  const auto run = Cli({"import", source.string()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  for (const auto& b : bad) {
    const std::string uuid = *b.uuid ? b.uuid : "(no uuid)";
    const auto at = run.out.find("refused burn " + uuid + ": ");
    ASSERT_NE(at, std::string::npos) << uuid << "\n" << run.out;
    EXPECT_NE(run.out.substr(at, run.out.find('\n', at) - at).find(b.reason), std::string::npos) << run.out;
  }
  EXPECT_NE(run.out.find("imported 1 burns"), std::string::npos) << run.out;
  EXPECT_EQ(Sqlite3(file(), "SELECT uuid FROM burns"), good + "\n");
  // The next serial follows the good row alone.
  EXPECT_EQ(OpenRecord()->NextFreeSerial(100000).value, 100008);

  std::filesystem::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (const std::string& notAFile : {(dir.path() / "fifo").string(), (dir.path() / "folder").string(), std::string("/dev/null")}) {
    const auto refused = Cli({"import", notAFile});
    EXPECT_EQ(refused.exitCode, 2) << notAFile;
    EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
  }
}

TEST_F(RecordsCli, SinceFindsTheSameBurnsInEveryTimeZone) {
  {
    auto rec = OpenRecord();
    int serial = 100000;
    for (const char* startedAt : {"2026-12-16T23:30:00.000-05:00", "2026-12-17T08:00:00.000+09:00",
                                  "2026-12-17T01:00:00.000+01:00", "2026-12-16T12:00:00.000+00:00"}) {
      const auto row = NewBurn("host:/line/", serial++, startedAt);
      ASSERT_TRUE(rec->BeginBurn(row).ok());
    }
  }
  const auto serialsIn = [&](const char* zone, const char* since) {
    const char* was = std::getenv("TZ");
    const std::string kept = was ? was : "";
    setenv("TZ", zone, 1);
    const auto run = Cli({"--since", since, "--format", "csv"});
    if (was) setenv("TZ", kept.c_str(), 1);
    else unsetenv("TZ");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string serials;
    for (const auto& line : Lines(run.out)) {
      const auto at = line.find(",1000");
      if (at != std::string::npos) serials += line.substr(at + 1, 6) + " ";
    }
    return serials;
  };
  for (const char* zone : {"UTC0", "JST-9", "EST5"}) {
    EXPECT_EQ(serialsIn(zone, "2026-12-17T00:00:00+00:00"), "100002 100000 ") << zone;
    EXPECT_EQ(serialsIn(zone, "2026-12-17T09:00:00.000+09:00"), "100002 100000 ") << zone;
  }
  // A date is the start of that day where the command runs.
  EXPECT_EQ(serialsIn("UTC0", "2026-12-17"), "100002 100000 ");
  EXPECT_EQ(serialsIn("JST-9", "2026-12-17"), "100002 100001 100000 ");
  EXPECT_EQ(Cli({"--since", "2026-12-17T00:00:00"}).exitCode, 2);  // no offset: which instant?
}

}  // namespace
}  // namespace pelmo::test
