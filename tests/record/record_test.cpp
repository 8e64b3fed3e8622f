// The record's writers and readers, checked against what the sqlite3 tool finds in the file.
#include <algorithm>
#include <regex>
#include <type_traits>

#include "tests/record/record_fixture.h"

namespace pelmo::test {
namespace {

using record::Outcome;

// These are three distinct chip IDs, so a test can tell which unit a row belongs to. They are
// plain pointers, so a concatenation that uses one needs a std::string on one side of the first
// plus sign.
const char* kChipA = "0102030405060708090A";
const char* kChipB = "1112131415161718191A";
const char* kChipC = "2122232425262728292A";

// Instantiates each TYPED_TEST below once per back end and takes the suite names from BackendName,
// for example RecordContract/Sqlite. It has to precede the first TYPED_TEST. The fixture is a
// template base there, which is why the bodies reach its members through this->.
TYPED_TEST_SUITE(RecordContract, Backends, BackendName);

// Takes one burn through BeginBurn, AddAttempt, MarkSerialUsed and FinishBurn, and reads the
// columns with sqlite3 or psql before it trusts Query and Attempts. A mistake shared by the
// record's writer and reader would otherwise cancel out.
TYPED_TEST(RecordContract, OneBurnIsWrittenAsTheStationGoesAndReadsBackWithTheDatabasesOwnTool) {
  auto row = NewBurn("host1:/opt/pelmo/", 123456);
  row.lane = 2;
  row.probe = "000123456";
  ASSERT_TRUE(this->rec->BeginBurn(row).ok());
  // After BeginBurn alone the row must already exist, with no end and the serial unused, so that a
  // station that dies mid-burn leaves a trace. CASE turns the null test into 1 or 0, which both
  // tools print alike. The probe keeps its leading zeros, so it must not pass through a number.
  EXPECT_EQ(this->Sql("SELECT outcome, CASE WHEN ended_at IS NULL THEN 1 ELSE 0 END, serial_used, lane, probe FROM burns"),
            "in-progress|1|0|2|000123456\n");

  // Attempts are numbered per image: foo.hex needs three tries, then dst_foo.hex starts again at
  // 1. A uniqueness rule on burn and attempt number alone would refuse the fourth row.
  const struct {
    const char* image;
    int attempt;
    std::string result;
    const char* errorLine;
  } runs[] = {
      {"foo.hex", 1, "timed-out", ""},
      {"foo.hex", 2, "log-error", "Error: flash write at 0x00102000"},
      {"foo.hex", 3, "passed", ""},
      {"dst_foo.hex", 1, "passed", ""},
  };
  for (const auto& r : runs) {
    const auto s = this->rec->AddAttempt(row.uuid, {r.image, r.attempt, row.startedAt, 4200, r.result, r.errorLine});
    ASSERT_TRUE(s.ok()) << s.error;
  }
  // Sets the flag while the burn is still running. The FinishBurn below passes serialUsed as
  // false, so the 1 in the final row can only come from this call.
  ASSERT_TRUE(this->rec->MarkSerialUsed(row.uuid).ok());

  // Finished also sets nextSerial to serial + 1, here 123457, which the row below expects. The
  // fields after it are overwritten by hand, so that the end time is a fixed text and the failure
  // columns have something to show.
  auto done = Finished(row, Outcome::NotVerified, kChipA, "A1B2C3D4E5F6", false);
  done.startedAt = "2026-12-17T10:01:02.345+01:00";  // identity: FinishBurn must not change it
  done.station = "other:/";
  done.endedAt = "2026-12-17T10:01:30.000+01:00";
  done.failureStep = "verify";
  done.failureCode = "read-back";
  done.failureReason = "ID read back differs";
  done.readBack = "A1B2C3D4E5F6313233343536";
  done.paramsFlashed = true;
  done.paramsSha256 = std::string(64, 'b');
  const auto finished = this->rec->FinishBurn(done);
  ASSERT_TRUE(finished.ok()) << finished.error;

  // The station is still the one given to BeginBurn, not "other:/", while the failure, read-back
  // and parameter columns come from FinishBurn. The two 1s after 123457 are serial_used, kept from
  // MarkSerialUsed, and params_flashed.
  EXPECT_EQ(this->Sql(
                    "SELECT uuid, station, operator, model, firmware, firmware_size, chip_id, serial, "
                    "encoded_id, outcome, failure_step, failure_code, failure_reason, read_back, "
                    "next_serial, serial_used, params_flashed, lane, probe FROM burns"),
            row.uuid + "|host1:/opt/pelmo/|op01|Q58|foo.hex|4096|" + kChipA +
                "|123456|A1B2C3D4E5F6|not-verified|verify|read-back|ID read back differs|"
                "A1B2C3D4E5F6313233343536|123457|1|1|2|000123456\n");
  // The start time came from the clock in NewBurn, so SQL compares it with the row's own text and
  // prints 1 on a match. The end time is the fixed one given to FinishBurn.
  EXPECT_EQ(this->Sql("SELECT CASE WHEN started_at = '" + row.startedAt + "' THEN 1 ELSE 0 END, ended_at FROM burns"),
            "1|2026-12-17T10:01:30.000+01:00\n");
  // Descending image order puts foo.hex before dst_foo.hex, which matches the order of writing. An
  // attempt without an error gives an empty last column.
  EXPECT_EQ(this->Sql("SELECT image, attempt, duration_ms, result, error_line FROM attempts "
                            "WHERE burn_uuid = '" + row.uuid + "' ORDER BY image DESC, attempt"),
            "foo.hex|1|4200|timed-out|\n"
            "foo.hex|2|4200|log-error|Error: flash write at 0x00102000\n"
            "foo.hex|3|4200|passed|\n"
            "dst_foo.hex|1|4200|passed|\n");
  // The schema version is read from where each back end can show it: SQLite's user_version, or the
  // highest row in migrations on PostgreSQL. WAL mode is stored in the SQLite file itself, so the
  // separate sqlite3 process sees it too.
  if constexpr (std::is_same_v<TypeParam, SqliteBackend>) {
    EXPECT_EQ(this->Sql("PRAGMA journal_mode; PRAGMA user_version;"),
              "wal\n" + std::to_string(record::kSchemaVersion) + "\n");
  } else {
    EXPECT_EQ(this->Sql("SELECT max(version) FROM migrations"), std::to_string(record::kSchemaVersion) + "\n");
  }

  // An empty filter lists the burn, with its four attempts counted across both images. Query must
  // report the serial as used, as the SQL above did.
  const auto listed = this->rec->Query({});
  ASSERT_TRUE(listed.ok()) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].attempts, 4);
  EXPECT_EQ(listed.value[0].row.outcome, Outcome::NotVerified);
  EXPECT_TRUE(listed.value[0].row.serialUsed);
  const auto attempts = this->rec->Attempts(row.uuid);
  ASSERT_EQ(attempts.value.size(), 4u);
  // Index 1 is the second attempt written, the one with the error line, so Attempts must return
  // this burn's attempts with that one in second place.
  EXPECT_EQ(attempts.value[1].errorLine, "Error: flash write at 0x00102000");
}

// In UTC the burn runs from 00:59:59.900 to 01:00:01.250, which is 1350 ms. Subtracting the
// wall-clock times without their offsets would give an hour more.
TYPED_TEST(RecordContract, DurationComesFromStartAndEndAcrossOffsets) {
  auto row = NewBurn("s:/", 100001, "2026-03-29T01:59:59.900+01:00");
  ASSERT_TRUE(this->rec->BeginBurn(row).ok());
  auto done = Finished(row, Outcome::Verified, kChipA, "0123456789AB", true);
  done.endedAt = "2026-03-29T03:00:01.250+02:00";  // the clock moved on an hour at 02:00
  ASSERT_TRUE(this->rec->FinishBurn(done).ok());
  const auto listed = this->rec->Query({});
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].durationMs, std::optional<std::int64_t>(1350));
}

TYPED_TEST(RecordContract, WritesThatCannotBeRightAreRefusedAndChangeNothing) {
  const auto row = NewBurn("s:/", 100000);
  ASSERT_TRUE(this->rec->BeginBurn(row).ok());
  ASSERT_TRUE(this->rec->FinishBurn(Finished(row, Outcome::Verified, kChipA, "0123456789AB", true)).ok());
  // Snapshot of the complete burn rows and the number of attempts. It is taken before the refused
  // calls and compared after them, so a write that fails halfway would show.
  const std::string before = this->Sql("SELECT * FROM burns ORDER BY id") + this->Sql("SELECT count(*) FROM attempts");

  auto unnamed = NewBurn("s:/", 100001);
  unnamed.uuid.clear();
  auto stillRunning = row;
  stillRunning.outcome = Outcome::InProgress;
  // The calls run here, in the order listed, while the array is initialised; the loop below only
  // inspects the statuses they left. Keep the snapshot above this array, or it would no longer
  // show the state before the calls.
  const struct {
    const char* what;
    record::Status status;
    // Part of the error text that must appear. The same words are expected from both back ends, so
    // the constraint names cannot differ between them.
    const char* mentions;
  } cases[] = {
      {"same uuid again", this->rec->BeginBurn(row), "UNIQUE"},
      {"no uuid", this->rec->BeginBurn(unnamed), "uuid"},
      {"attempt of an unknown burn", this->rec->AddAttempt("no-such-uuid", {"foo.hex", 1, "t", 1, {}, ""}), "FOREIGN KEY"},
      {"serial of an unknown burn", this->rec->MarkSerialUsed("no-such-uuid"), "no such burn"},
      {"finish an unknown burn", this->rec->FinishBurn(Finished(NewBurn("s:/", 1), Outcome::Verified, kChipB, "", true)),
       "no such burn"},
      {"finish twice", this->rec->FinishBurn(Finished(row, Outcome::FlashFailed, kChipB, "", false)), "already ended (verified)"},
      {"finish without an outcome", this->rec->FinishBurn(stillRunning), "outcome"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.what;
    EXPECT_NE(c.status.error.find(c.mentions), std::string::npos) << c.what << ": " << c.status.error;
    // An error must also name the record it came from, whichever call failed.
    EXPECT_NE(c.status.error.find(this->rec->path()), std::string::npos) << c.what << ": " << c.status.error;
  }
  // The second FinishBurn carried another chip and outcome, so an unchanged snapshot also proves
  // that the first ending, verified on chip A, was not overwritten.
  EXPECT_EQ(this->Sql("SELECT * FROM burns ORDER BY id") + this->Sql("SELECT count(*) FROM attempts"), before);

  // The connection stays usable after the failures.
  EXPECT_TRUE(this->rec->BeginBurn(NewBurn("s:/", 100001)).ok());
}

TYPED_TEST(RecordContract, LabelsOfABurnAreKeptInOrderAndOnlyForBurnsItHas) {
  const auto row = NewBurn("s:/", 100042);
  ASSERT_TRUE(this->rec->BeginBurn(row).ok());
  ASSERT_TRUE(this->rec->FinishBurn(Finished(row, Outcome::Verified, kChipA, "0123456789AB", true)).ok());
  const std::string udi = "(01)09506000134352 (11)261217 (21)100042 (10)L2026A";
  // The first label failed and keeps its reason; the second, an hour later, is a reprint that
  // succeeded. Both carry the same element string, so a label row cannot be unique by burn and
  // text.
  const record::LabelRow labels[] = {
      {row.uuid, "2026-12-17T10:00:01.000+01:00", udi, false, "labels", "printer labels is stopped", false},
      {row.uuid, "2026-12-17T11:00:00.000+01:00", udi, true, "labels", "", true},
  };
  for (const auto& l : labels) {
    const auto added = this->rec->AddLabel(l);
    ASSERT_TRUE(added.ok()) << added.error;
  }
  // Labels must come back in the order they were added, since the loop below compares them with
  // the array index by index.
  const auto read = this->rec->Labels(row.uuid);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.value.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read.value[i].burnUuid, labels[i].burnUuid);
    EXPECT_EQ(read.value[i].printedAt, labels[i].printedAt);
    EXPECT_EQ(read.value[i].elementString, udi);
    EXPECT_EQ(read.value[i].printed, labels[i].printed);
    EXPECT_EQ(read.value[i].printer, labels[i].printer);
    EXPECT_EQ(read.value[i].reason, labels[i].reason);
    EXPECT_EQ(read.value[i].reprint, labels[i].reprint);
  }
  EXPECT_EQ(this->Sql("SELECT printed, reprint, element_string FROM labels ORDER BY id"),
            "0|0|" + udi + "\n1|1|" + udi + "\n");

  // A copy of a valid label with only the burn changed, so the foreign key is the one thing that
  // can refuse it.
  auto orphan = labels[0];
  orphan.burnUuid = "no-such-uuid";
  const auto refused = this->rec->AddLabel(orphan);
  EXPECT_NE(refused.error.find("FOREIGN KEY"), std::string::npos) << refused.error;
  EXPECT_TRUE(this->rec->Labels("no-such-uuid").value.empty());
}

// MarkSerialUsed sets the flag and FinishBurn then brings false, yet the column must stay 1.
// FinishBurn may raise the flag but not lower it; otherwise the serial would count as free while a
// unit carries it.
TYPED_TEST(RecordContract, SerialUsedIsNeverTakenBack) {
  const auto row = NewBurn("s:/", 100000);
  ASSERT_TRUE(this->rec->BeginBurn(row).ok());
  ASSERT_TRUE(this->rec->MarkSerialUsed(row.uuid).ok());
  // The burn failed on a later image; the unit still carries the serial.
  ASSERT_TRUE(this->rec->FinishBurn(Finished(row, Outcome::FlashFailed, kChipA, "0123456789AB", false)).ok());
  EXPECT_EQ(this->Sql("SELECT serial_used, outcome FROM burns"), "1|flash-failed\n");
}

TYPED_TEST(RecordContract, MarkInterruptedTouchesOnlyItsOwnStationsBurnsInProgress) {
  const std::string mine = "host1:/opt/pelmo/";
  const std::string other = "host2:/opt/pelmo/";
  const auto finishedMine = this->Burn(mine, 100000, Outcome::Verified, kChipA);
  const auto openMine1 = NewBurn(mine, 100001);
  const auto openMine2 = NewBurn(mine, 100002);
  const auto openOther = NewBurn(other, 200000);
  // This station name starts with the whole of "mine", so the burn stays in progress only if
  // stations are compared for equality and not by prefix.
  const auto openPrefix = NewBurn("host1:/opt/pelmo/lanes/", 300000);
  for (const auto* r : {&openMine1, &openMine2, &openOther, &openPrefix}) ASSERT_TRUE(this->rec->BeginBurn(*r).ok());

  const auto marked = this->rec->MarkInterrupted(mine);
  ASSERT_TRUE(marked.ok()) << marked.error;
  // Two, for openMine1 and openMine2: the finished burn of the same station is not counted.
  EXPECT_EQ(marked.value, 2);
  EXPECT_EQ(this->Sql("SELECT serial, outcome FROM burns ORDER BY serial"),
            "100000|verified\n100001|interrupted\n100002|interrupted\n200000|in-progress\n300000|in-progress\n");
  // A repeated call finds nothing left in progress for this station, so running it at each start
  // does no harm.
  EXPECT_EQ(this->rec->MarkInterrupted(mine).value, 0);

  // An interrupted burn has ended: the station that comes back cannot finish it as if it ran on.
  EXPECT_FALSE(this->rec->FinishBurn(Finished(openMine1, Outcome::Verified, kChipB, "0123456789AB", true)).ok());
}

TYPED_TEST(RecordContract, SerialUseCountsOnlyUnitsThatCarryTheSerial) {
  // An empty record gives no number at all, not zero, so a caller must handle the missing value.
  EXPECT_EQ(this->rec->HighestUsedSerial().value, std::nullopt);
  this->Burn("s:/", 100005, Outcome::Verified, kChipA, "000000000001", true, "2026-12-01T08:00:00.000+01:00");
  this->Burn("s:/", 100007, Outcome::NotVerified, kChipB, "000000000002", true, "2026-12-02T08:00:00.000+01:00");
  // The ID image never passed: 100009 stays free whatever the burn's outcome.
  this->Burn("s:/", 100009, Outcome::FlashFailed, kChipC, "000000000003", false, "2026-12-03T08:00:00.000+01:00");
  // The same chip reworked later with a new serial.
  this->Burn("s:/", 100008, Outcome::Verified, kChipA, "000000000004", true, "2026-12-04T08:00:00.000+01:00");
  ASSERT_TRUE(this->rec->BeginBurn(NewBurn("s:/", 100010)).ok());  // in progress, serial not yet used

  const auto highest = this->rec->HighestUsedSerial();
  ASSERT_TRUE(highest.ok()) << highest.error;
  // The used serials are 100005, 100007 and 100008. The higher 100009 and 100010 do not count,
  // because neither burn has its serial marked as used.
  EXPECT_EQ(highest.value, std::optional<int>(100008));

  const auto used = this->rec->SerialUse(100007);
  // NotVerified does not free a serial: 100007 was written to chip B, so it is taken although the
  // check failed.
  ASSERT_TRUE(used.value);
  EXPECT_EQ(used.value->chipId, kChipB);
  EXPECT_EQ(used.value->startedAt, "2026-12-02T08:00:00.000+01:00");
  EXPECT_FALSE(this->rec->SerialUse(100009).value);
  EXPECT_FALSE(this->rec->SerialUse(100010).value);

  // Chip A has two burns that used a serial, 100005 and 100008, and the later one must win. Chip
  // C's single burn never used its serial, so the chip has no last burn here.
  const auto last = this->rec->LastBurnOfChip(kChipA);
  ASSERT_TRUE(last.value);
  EXPECT_EQ(last.value->serial, 100008);
  EXPECT_EQ(last.value->startedAt, "2026-12-04T08:00:00.000+01:00");
  EXPECT_FALSE(this->rec->LastBurnOfChip(kChipC).value);
}

TYPED_TEST(RecordContract, QueryFiltersNewestFirstAndPagesThroughEveryRowOnce) {
  // 30 burns over three days, two stations, serials 100000.. and chips A/B alternating.
  for (int i = 0; i < 30; ++i) {
    // Ten burns a day, the first five at 09:00 and the rest at 23:00. Serials repeat daily, so
    // 100004 belongs to i = 4, 14 and 24, and odd i gets chip A.
    const std::string day = i < 10 ? "2026-12-15" : i < 20 ? "2026-12-16" : "2026-12-17";
    const std::string started = day + "T" + (i % 10 < 5 ? "09" : "23") + ":00:00.000+01:00";
    this->Burn(i % 3 == 0 ? "a:/" : "b:/", 100000 + i % 10, Outcome::Verified, i % 2 ? kChipA : kChipB,
         "0123456789AB", true, started);
  }
  // Besides collecting serials, this checks on each query that the row ids strictly fall, which is
  // what newest first means here. The checks are EXPECT because ASSERT returns without a value and
  // cannot be used in a lambda that returns one.
  const auto ids = [&](const record::QueryFilter& f) {
    std::vector<int> serials;
    const auto r = this->rec->Query(f);
    EXPECT_TRUE(r.ok()) << r.error;
    for (std::size_t k = 1; k < r.value.size(); ++k) EXPECT_GT(r.value[k - 1].id, r.value[k].id);
    for (const auto& e : r.value) serials.push_back(e.row.serial);
    return serials;
  };
  record::QueryFilter f;
  f.limit = 3;
  // The limit keeps the newest rows, i = 29, 28 and 27, not the first three written.
  EXPECT_EQ(ids(f), (std::vector<int>{100009, 100008, 100007}));
  f = {};
  f.serial = 100004;
  EXPECT_EQ(ids(f).size(), 3u);
  f = {};
  f.chipId = kChipA;
  EXPECT_EQ(ids(f).size(), 15u);
  f = {};
  // A date without a time is accepted and includes that day: i = 10 to 29 remain. The filter is
  // not reset before the station is added, so the next count applies both conditions.
  f.since = "2026-12-16";
  EXPECT_EQ(ids(f).size(), 20u);
  f.station = "a:/";
  EXPECT_EQ(ids(f).size(), 6u);  // i = 12, 15, ..., 27
  f = {};
  f.serial = 100001;
  f.chipId = kChipB;
  EXPECT_TRUE(ids(f).empty());  // odd i only ever had chip A

  // Pages of 7 give every burn once, in order.
  std::vector<std::int64_t> paged;
  record::QueryFilter page;
  page.limit = 7;
  for (;;) {
    const auto r = this->rec->Query(page);
    ASSERT_TRUE(r.ok());
    for (const auto& e : r.value) paged.push_back(e.id);
    // A short page ends the loop: 30 rows give four pages of 7 and one of 2. The check also guards
    // back() below, which needs a non-empty page.
    if (r.value.size() < 7u) break;
    // beforeId excludes the row it names. If it included it, the last row of each page would
    // appear again at the start of the next.
    page.beforeId = r.value.back().id;
  }
  ASSERT_EQ(paged.size(), 30u);
  // Read backwards the ids must rise, so the pages join in descending order. Equal ids would pass
  // this check, but in a sorted list they are neighbours, which the next line rules out.
  EXPECT_TRUE(std::is_sorted(paged.rbegin(), paged.rend()));
  EXPECT_EQ(std::adjacent_find(paged.begin(), paged.end()), paged.end());
}

TYPED_TEST(RecordContract, QueryFiltersByLaneAndByOutcomes) {
  // Lanes 1-3 in turn; outcomes verified, not verified, flash failed, refused in turn.
  const Outcome outcomes[] = {Outcome::Verified, Outcome::NotVerified, Outcome::FlashFailed, Outcome::Refused};
  // Lanes repeat every 3 burns and outcomes every 4, so 12 burns contain each pair of lane and
  // outcome exactly once.
  for (int i = 0; i < 12; ++i) {
    auto row = NewBurn("a:/", 200000 + i);
    row.lane = 1 + i % 3;
    ASSERT_TRUE(this->rec->BeginBurn(row).ok());
    ASSERT_TRUE(this->rec->FinishBurn(Finished(row, outcomes[i % 4], kChipA, "0123456789AB", true)).ok());
  }
  const auto serials = [&](const record::QueryFilter& f) {
    std::vector<int> found;
    const auto r = this->rec->Query(f);
    EXPECT_TRUE(r.ok()) << r.error;
    for (const auto& e : r.value) found.push_back(e.row.serial);
    return found;
  };
  record::QueryFilter f;
  f.lane = 2;
  // Lane 2 is i % 3 == 1, which gives i = 1, 4, 7 and 10, newest first.
  EXPECT_EQ(serials(f), (std::vector<int>{200010, 200007, 200004, 200001}));
  f = {};
  f.outcomes = {Outcome::Verified};
  EXPECT_EQ(serials(f), (std::vector<int>{200008, 200004, 200000}));
  // Listed outcomes are alternatives: i % 4 of 2 or 3 matches. Interrupted has no rows here and
  // must neither add any nor empty the result.
  f.outcomes = {Outcome::FlashFailed, Outcome::Refused, Outcome::Interrupted};
  EXPECT_EQ(serials(f), (std::vector<int>{200011, 200010, 200007, 200006, 200003, 200002}));
  // The outcomes stay set, so both conditions apply. Lane 3 holds i = 2, 5, 8 and 11, and of these
  // only 2 and 11 were flash failed or refused.
  f.lane = 3;
  EXPECT_EQ(serials(f), (std::vector<int>{200011, 200002}));
  f.outcomes = {Outcome::Interrupted};
  EXPECT_TRUE(serials(f).empty());
}

TYPED_TEST(RecordContract, CheckFindsIdentitiesCarriedTwiceAndInterruptedBurns) {
  {
    const auto clean = this->rec->Check();
    ASSERT_TRUE(clean.ok()) << clean.error;
    EXPECT_TRUE(clean.value.noDuplicates());
    EXPECT_TRUE(clean.value.interrupted.empty());
  }
  // Not duplicates: the same chip burned twice with its serial; a serial whose first burn failed
  // before an encoded ID was issued for it; a failed burn that got the same encoded ID as a
  // verified one.
  this->Burn("s:/", 100000, Outcome::NotVerified, kChipA, "AAAAAAAAAAAA");
  this->Burn("s:/", 100000, Outcome::Verified, kChipA, "AAAAAAAAAAAA");
  this->Burn("s:/", 100001, Outcome::FlashFailed, kChipB, "", false);
  this->Burn("s:/", 100001, Outcome::Verified, kChipC, "CCCCCCCCCCCC");
  this->Burn("s:/", 100002, Outcome::NotVerified, kChipB, "CCCCCCCCCCCC");
  ASSERT_TRUE(this->rec->BeginBurn(NewBurn("s:/", 100003)).ok());
  // Ends the burn just begun, so the report below lists 100003 under interrupted.
  ASSERT_EQ(this->rec->MarkInterrupted("s:/").value, 1);
  {
    const auto report = this->rec->Check();
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report.value.noDuplicates());
    ASSERT_EQ(report.value.interrupted.size(), 1u);
    EXPECT_EQ(report.value.interrupted[0].row.serial, 100003);
  }

  // Chip C already carries 100001 from a verified burn. This unit is not verified but has the
  // serial too, and that is enough for a serial finding.
  this->Burn("t:/", 100001, Outcome::NotVerified, "3132333435363738393A", "DDDDDDDDDDDD");  // serial twice
  // Chip B had this encoded ID before, but from a burn that was not verified, and that gave no
  // finding. Now two chips hold it from verified burns.
  this->Burn("t:/", 100050, Outcome::Verified, kChipB, "CCCCCCCCCCCC");                      // ID twice
  const auto report = this->rec->Check();
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report.value.noDuplicates());
  ASSERT_EQ(report.value.serials.size(), 1u);
  EXPECT_EQ(report.value.serials[0].serial, 100001);
  // Sorted in a copy, because the order of the chips within a finding is not part of the contract.
  auto chips = report.value.serials[0].chipIds;
  std::sort(chips.begin(), chips.end());
  EXPECT_EQ(chips, (std::vector<std::string>{kChipC, "3132333435363738393A"}));
  ASSERT_EQ(report.value.encodedIds.size(), 1u);
  EXPECT_EQ(report.value.encodedIds[0].encodedId, "CCCCCCCCCCCC");
  EXPECT_EQ(report.value.encodedIds[0].chipIds.size(), 2u);
  // Chip B took a second serial (reworked): the older one is superseded.
  ASSERT_EQ(report.value.reworkedChips.size(), 1u);
  EXPECT_EQ(report.value.reworkedChips[0].chipId, kChipB);
  // Chip B also had a burn with 100001, but that one failed with the serial unused and no encoded
  // ID, so it is not among the chip's serials.
  EXPECT_EQ(report.value.reworkedChips[0].serials, (std::vector<int>{100002, 100050}));
  EXPECT_TRUE(report.value.inProgress.empty());

  // A serial whose encoded ID was issued to one chip and that another chip then carries is bound
  // twice, whether or not the first chip's burn passed.
  this->Burn("u:/", 100070, Outcome::FlashFailed, "4142434445464748494A", "EEEEEEEEEEEE", false);
  this->Burn("u:/", 100070, Outcome::Verified, "5152535455565758595A", "FFFFFFFFFFFF");
  ASSERT_TRUE(this->rec->BeginBurn(NewBurn("u:/", 100071)).ok());
  const auto bound = this->rec->Check();
  ASSERT_TRUE(bound.ok());
  ASSERT_EQ(bound.value.serials.size(), 2u);
  // Index 1 relies on the findings coming in rising serial order, after 100001.
  EXPECT_EQ(bound.value.serials[1].serial, 100070);
  ASSERT_EQ(bound.value.inProgress.size(), 1u);
  EXPECT_EQ(bound.value.inProgress[0].row.serial, 100071);
}

// What "records check" finds, one finding a line.
std::string Findings(const record::CheckReport& report) {
  // Takes the chips by value, so sorting leaves the report alone, and puts a space before each
  // one.
  const auto sorted = [](std::vector<std::string> chips) {
    std::sort(chips.begin(), chips.end());
    std::string out;
    for (const auto& c : chips) out += " " + c;
    return out;
  };
  std::string out;
  for (const auto& c : report.serials) out += "serial " + std::to_string(c.serial) + ":" + sorted(c.chipIds) + "\n";
  for (const auto& c : report.encodedIds) out += "encoded ID " + c.encodedId + ":" + sorted(c.chipIds) + "\n";
  // Serials of a reworked chip are printed in the report's own order, so a comparison of this text
  // also checks that order. Running and interrupted burns are left out of the text.
  for (const auto& c : report.reworkedChips) {
    out += "chip " + c.chipId + ":";
    for (int serial : c.serials) out += " " + std::to_string(serial);
    out += "\n";
  }
  return out;
}

TYPED_TEST(RecordContract, CheckFindsTheSameInARecordFromBeforeItKeptItsFindingsAndInRowsOlderStationsWrite) {
  constexpr bool kSqlite = std::is_same_v<TypeParam, SqliteBackend>;
  const auto check = [this] {
    const auto report = this->rec->Check();
    EXPECT_TRUE(report.ok()) << report.error;
    return Findings(report.value);
  };
  // As a station of an older version binds a unit: its own UPDATE, the record's triggers alone see it.
  const auto bindAsOlderStation = [this](const std::string& uuid, const std::string& chip) {
    // Leaves the outcome in progress. Both units bound this way get the same encoded ID, yet no
    // finding for it is expected, because neither burn is verified.
    this->Sql("UPDATE burns SET chip_id = '" + chip + "', encoded_id = 'EEEEEEEEEEEE', serial_used = 1 WHERE uuid = '" +
              uuid + "'");
  };
  this->Burn("s:/", 100001, Outcome::Verified, kChipA, "AAAAAAAAAAAA");
  this->Burn("t:/", 100001, Outcome::NotVerified, kChipB, "BBBBBBBBBBBB");
  this->Burn("t:/", 100002, Outcome::Verified, kChipC, "AAAAAAAAAAAA");
  this->Burn("t:/", 100003, Outcome::Verified, kChipB, "DDDDDDDDDDDD");
  this->Burn("t:/", 100004, Outcome::Verified, kChipC, "CCCCCCCCCCCC");
  this->Burn("t:/", 100004, Outcome::Verified, kChipC, "CCCCCCCCCCCC");  // the same chip again: no finding
  // Both burns are begun now so that their rows exist when the schema is taken back. Serial 100002
  // will clash with chip C and 100003 with chip B once the units are bound.
  const auto before8 = NewBurn("u:/", 100002);
  const auto after8 = NewBurn("u:/", 100003);
  ASSERT_TRUE(this->rec->BeginBurn(before8).ok());
  ASSERT_TRUE(this->rec->BeginBurn(after8).ok());
  // Serial 100001 is on chips A and B, and encoded ID AAAAAAAAAAAA on A and C. Chip B holds 100001
  // and 100003, and chip C holds 100002 and 100004.
  std::string expected = std::string("serial 100001: ") + kChipA + " " + kChipB + "\nencoded ID AAAAAAAAAAAA: " + kChipA +
                         " " + kChipC + "\nchip " + kChipB + ": 100001 100003\nchip " + kChipC + ": 100002 100004\n";
  EXPECT_EQ(check(), expected);

  // The record as version 7 left it (version 9 adds an index on PostgreSQL alone, version 10 two
  // columns, version 11 the stations' heartbeats), and a unit bound by a station of that version
  // meanwhile.
  this->rec.reset();
  // Undoes the later steps by hand. The triggers go before the table and, on PostgreSQL, before
  // the function they depend on. SQLite needs user_version set back as well as the migrations rows
  // deleted.
  this->Sql(kSqlite ? "DROP TRIGGER burns_check_findings_insert; DROP TRIGGER burns_check_findings_update; "
                      "DROP TABLE check_findings; DROP TABLE station_heartbeats; ALTER TABLE burns DROP COLUMN "
                      "id_requested; ALTER TABLE burns DROP COLUMN replaced_serial; DELETE FROM migrations WHERE "
                      "version >= 8; PRAGMA user_version=7;"
                    : "DROP TRIGGER burns_check_findings_insert ON burns; DROP TRIGGER burns_check_findings_update "
                      "ON burns; DROP FUNCTION burns_note_check_findings(); DROP TABLE check_findings; "
                      "DROP TABLE station_heartbeats; DROP INDEX burns_started_at_bytewise; ALTER TABLE burns DROP "
                      "COLUMN id_requested; ALTER TABLE burns DROP COLUMN replaced_serial; DELETE FROM migrations "
                      "WHERE version >= 8;");
  // With the triggers gone nothing notes this binding, so Check has to find it from the burn rows
  // themselves.
  bindAsOlderStation(before8.uuid, "3132333435363738393A");
  expected = std::string("serial 100001: ") + kChipA + " " + kChipB + "\nserial 100002: " + kChipC + " 3132333435363738393A" +
             "\nencoded ID AAAAAAAAAAAA: " + kChipA + " " + kChipC + "\nchip " + kChipB + ": 100001 100003\nchip " +
             kChipC + ": 100002 100004\n";
  const auto version = [this] { return this->Sql(kSqlite ? "PRAGMA user_version" : "SELECT max(version) FROM migrations"); };

  // Read as it is, without bringing it up to date.
  auto reader = this->backend.Open(record::OpenOptions{.readOnly = true});
  ASSERT_TRUE(reader.ok()) << reader.error;
  this->rec = std::move(reader.value);
  // The table of findings does not exist here, so a read-only Check must reach the same result
  // without it. The version is read afterwards to show that neither opening nor checking upgraded
  // the record.
  EXPECT_EQ(check(), expected);
  EXPECT_EQ(version(), "7\n");

  // Brought up to date: the findings of the rows already there, then those of every new row.
  this->rec.reset();
  // A writing open performs the upgrade, which must also fill in findings for rows from before it,
  // including the one bound while the triggers were missing.
  auto writer = this->backend.Open();
  ASSERT_TRUE(writer.ok()) << writer.error;
  this->rec = std::move(writer.value);
  EXPECT_EQ(version(), std::to_string(record::kSchemaVersion) + "\n");
  EXPECT_EQ(check(), expected);
  // The triggers are back, and this plain UPDATE passes by the record's own code, so the new
  // finding can only come from them.
  bindAsOlderStation(after8.uuid, "4142434445464748494A");
  // Serial findings come first and in rising order, so the new one belongs after 100002, just
  // ahead of the first encoded ID line.
  expected.insert(expected.find("encoded ID"), "serial 100003: " + std::string(kChipB) + " 4142434445464748494A\n");
  EXPECT_EQ(check(), expected);
}

TYPED_TEST(RecordContract, SinceComparesInstantsWhateverTheOffsetTheyWereWrittenWith) {
  // Text order and instant order disagree for the first two.
  const struct {
    const char* startedAt;
    bool sinceMidnightUtc;
  } burns[] = {
      {"2026-12-16T23:30:00.000-05:00", true},   // 04:30 UTC on the 17th
      {"2026-12-17T08:00:00.000+09:00", false},  // 23:00 UTC on the 16th
      {"2026-12-17T01:00:00.000+01:00", true},   // midnight UTC exactly
      {"2026-12-16T23:59:59.999+00:00", false},
  };
  std::vector<int> expected;
  for (std::size_t i = 0; i < std::size(burns); ++i) {
    const int serial = 100000 + static_cast<int>(i);
    this->Burn("s:/", serial, Outcome::Verified, kChipA, "0123456789AB", true, burns[i].startedAt);
    // Inserting at the front builds the list newest first, as Query returns it: 100002, then
    // 100000. The third burn starts exactly at the limit, so since is inclusive.
    if (burns[i].sinceMidnightUtc) expected.insert(expected.begin(), serial);
  }
  // Three spellings of one instant, midnight UTC on the 17th, with and without milliseconds. Each
  // must select the same burns.
  for (const char* since : {"2026-12-17T00:00:00Z", "2026-12-17T01:00:00+01:00", "2026-12-16T19:00:00.000-05:00"}) {
    record::QueryFilter filter;
    filter.since = since;
    const auto found = this->rec->Query(filter);
    ASSERT_TRUE(found.ok()) << found.error;
    std::vector<int> serials;
    for (const auto& e : found.value) serials.push_back(e.row.serial);
    EXPECT_EQ(serials, expected) << since;
  }
  record::QueryFilter wrong;
  wrong.since = "2026-12-17T00:00:00";  // no offset: no instant
  EXPECT_FALSE(this->rec->Query(wrong).ok());
}

TYPED_TEST(RecordContract, ANewerRecordIsWrittenWhileItsCompatibleVersionAllowsAndRefusedUntouchedOnceNot) {
  this->rec.reset();
  const std::string next = std::to_string(record::kSchemaVersion + 1);
  // A station one version ahead migrated the record with an additive step.
  std::string bump = "ALTER TABLE burns ADD COLUMN rework_note TEXT NOT NULL DEFAULT ''; "
                     "INSERT INTO migrations(version, applied_at) VALUES (" + next + ", '2026-12-17T08:00:00.000+01:00');";
  // SQLite keeps the version in user_version too, so both places have to move together for the
  // record to look newer.
  if constexpr (std::is_same_v<TypeParam, SqliteBackend>) bump += " PRAGMA user_version=" + next + ";";
  this->Sql(bump);
  const auto version = [this] {
    if constexpr (std::is_same_v<TypeParam, SqliteBackend>) return this->Sql("PRAGMA user_version");
    else return this->Sql("SELECT max(version) FROM migrations");
  };

  // Opening succeeds although the schema is one version ahead, because compatible_version in meta
  // has not been raised yet.
  auto opened = this->backend.Open();
  ASSERT_TRUE(opened.ok()) << opened.error;
  this->rec = std::move(opened.value);
  this->Burn("s:/", 100000, Outcome::Verified, kChipA);
  EXPECT_EQ(this->rec->Query({}).value.size(), 1u);
  // This station's insert does not know rework_note, and the column's default fills it. An added
  // column without one would make the insert fail.
  EXPECT_EQ(this->Sql("SELECT serial, rework_note FROM burns"), "100000|\n");
  // The older program must not set the version back to its own when it opens or writes.
  EXPECT_EQ(version(), next + "\n");
  this->rec.reset();

  // A later step changed what existing data means: this station's version may no longer write.
  this->Sql("UPDATE meta SET value = " + next + " WHERE key = 'compatible_version'");
  const std::string before = this->Sql("SELECT * FROM burns") + this->Sql("SELECT * FROM meta") + version();
  // Reading is refused as well as writing, since old code could misread data whose meaning has
  // changed.
  for (const bool readOnly : {false, true}) {
    record::OpenOptions options;
    options.readOnly = readOnly;
    const auto refused = this->backend.Open(options);
    EXPECT_FALSE(refused.ok());
    // The message says that the production record's version is too new, then gives that version
    // and the one this program supports.
    EXPECT_NE(refused.error.find("生产记录版本过新:" + next + "，本程序支持" + std::to_string(record::kSchemaVersion)),
              std::string::npos)
        << refused.error;
  }
  EXPECT_EQ(this->Sql("SELECT * FROM burns") + this->Sql("SELECT * FROM meta") + version(), before);
}

TYPED_TEST(RecordContract, TodayCountsThisStationsBurnsOfTheLocalDay) {
  const auto now = std::chrono::system_clock::now();
  const auto yesterday = record::FormatLocalTime(now - std::chrono::hours(24));
  // Two verified, one not verified, and three that count as failed: FlashFailed, IdFailed and
  // Refused. They share one serial and one chip, so the counts are of burns and not of units.
  for (const auto o : {Outcome::Verified, Outcome::Verified, Outcome::NotVerified, Outcome::FlashFailed,
                       Outcome::IdFailed, Outcome::Refused}) {
    this->Burn("me:/", 100000, o, kChipA);
  }
  // Yesterday's burn and the other station's burn are both verified, so if either were counted the
  // verified total would rise above 2.
  this->Burn("me:/", 100000, Outcome::Verified, kChipA, "0123456789AB", true, yesterday);
  this->Burn("you:/", 100000, Outcome::Verified, kChipA);
  ASSERT_TRUE(this->rec->BeginBurn(NewBurn("me:/", 100001)).ok());  // running: neither kind yet

  const auto counts = this->rec->TodayCounts("me:/", now);
  ASSERT_TRUE(counts.ok()) << counts.error;
  EXPECT_EQ(counts.value.verified, 2);
  EXPECT_EQ(counts.value.notVerified, 1);
  EXPECT_EQ(counts.value.failed, 3);
}

}  // namespace
}  // namespace pelmo::test
