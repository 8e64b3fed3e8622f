// Which serial a label may name, read from a real record file: the burns are written through the
// record's own interface and the refusals are the station's; the labels kept are read back with
// sqlite3.
#include "station/unit_label.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "record/identity.h"
#include "tests/record/record_fixture.h"
#include "tests/support/recording_ui.h"
#include "tests/support/sim_line.h"
#include "tests/support/temp_dir.h"

namespace pelmo::station {
namespace {

using record::Outcome;

constexpr const char* kGtin = "09506000134352";

/// A print server on loopback that takes connections and answers none: a label sent to it is seen.
/// One for the whole program: the print library reads CUPS_SERVER once.
class SilentPrintServer {
 public:
  SilentPrintServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_fd, 8), 0);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    m_env.Set("CUPS_SERVER", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  }
  ~SilentPrintServer() { ::close(m_fd); }
  /// True when the station connected to print.
  bool Reached() const {
    const int c = ::accept(m_fd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int m_fd = -1;
  test::ScopedEnv m_env;
};

class UnitLabelRecord : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_printer = std::make_unique<SilentPrintServer>(); }
  static void TearDownTestSuite() { s_printer.reset(); }

  void SetUp() override {
    while (s_printer->Reached()) {
    }
    auto opened = record::Open(m_dir.dir() + "pelmo-records.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error;
    rec = std::move(opened.value);
  }

  /// One burn of `chip` with `serial`: its encoded ID issued when `issued`, the ID image on the
  /// unit when `carried`, ended with `outcome`. Gives its uuid.
  std::string Burn(record::Record& into, const std::string& chip, int serial, Outcome outcome, bool issued = true,
                   bool carried = true) {
    record::BurnRow row;
    row.uuid = record::NewUuid();
    row.startedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    row.station = "test:station";
    row.model = "Q58A";
    row.serial = serial;
    EXPECT_TRUE(into.BeginBurn(row).ok());
    EXPECT_TRUE(into.NoteIdentity(row.uuid, chip, serial, issued ? "0123456789AB" : "").ok());
    if (carried) {
      EXPECT_TRUE(into.MarkSerialUsed(row.uuid).ok());
    }
    row.chipId = chip;
    row.encodedId = issued ? "0123456789AB" : "";
    row.serialUsed = carried;
    row.outcome = outcome;
    row.endedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    EXPECT_TRUE(into.FinishBurn(row).ok());
    return row.uuid;
  }

  std::string Sqlite3Of(const std::string& file, const std::string& sql) const { return test::Sqlite3(file, sql); }

  LabelSettings Labels() const {
    LabelSettings s;
    s.enabled = true;
    s.printer = "labels";
    s.lot = "L2026A";
    s.models = {{"Q58A", kGtin}};
    return s;
  }

  static inline std::unique_ptr<SilentPrintServer> s_printer;
  test::TempDir m_dir{"pelmo-unit-label"};
  std::unique_ptr<record::Record> rec;
};

TEST_F(UnitLabelRecord, ALabelNamesOnlyASerialThatAVerifiedUnitCarriesNow) {
  const std::string A = "0000000000000000A000", B = "0000000000000000B000", C = "0000000000000000C000",
                    D = "0000000000000000D000", E = "0000000000000000E000", F = "0000000000000000F000";
  Burn(*rec, A, 100001, Outcome::Verified);
  // Reworked with another serial: the first one is superseded.
  Burn(*rec, B, 100002, Outcome::Verified);
  Burn(*rec, B, 100003, Outcome::Verified);
  // Reworked with the same serial, and the rework did not verify.
  Burn(*rec, C, 100004, Outcome::Verified);
  Burn(*rec, C, 100004, Outcome::NotVerified);
  // The rework failed before its ID image went on: the firmware may be gone all the same.
  Burn(*rec, D, 100005, Outcome::Verified);
  Burn(*rec, D, 100005, Outcome::FlashFailed, true, false);
  // Two chips verified with one serial (two stations on one record).
  Burn(*rec, E, 100006, Outcome::Verified);
  Burn(*rec, F, 100006, Outcome::Verified);
  // A refused press touched nothing: the unit still carries its serial.
  Burn(*rec, A, 100001, Outcome::Refused, false, false);
  // An encoded ID issued for the serial to another chip binds it there too.
  Burn(*rec, "00000000000000001000", 100007, Outcome::Verified);
  Burn(*rec, "00000000000000002000", 100007, Outcome::IdFailed, true, false);
  // Only a failed burn: no unit carries it.
  Burn(*rec, "00000000000000003000", 100008, Outcome::FlashFailed, true, false);

  const struct {
    int serial;
    const char* refusal;  // a part of it; empty: the label is made
    const char* chip;     // the chip the label names
  } cases[] = {
      {100001, "", "0000000000000000A000"},
      {100002, "serial 100002 is superseded: chip 0000000000000000B000 was reworked with serial 100003", ""},
      {100003, "", "0000000000000000B000"},
      {100004, "serial 100004 is on no verified unit: the last burn of chip 0000000000000000C000 (serial 100004,", ""},
      {100004, ") ended not-verified", ""},
      {100005, ") ended flash-failed", ""},
      {100006, "serial 100006 is held by 2 chips (0000000000000000F000, 0000000000000000E000): see records check", ""},
      {100007, "serial 100007 is held by 2 chips", ""},
      {100008, "serial 100008 is on no verified unit: its last burn ended flash-failed", ""},
      {100099, "serial 100099 is not in the record", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const SerialLabel label = LabelOfSerial(*rec, Labels(), c.serial);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(label.ok()) << label.error;
      EXPECT_EQ(label.content.chipId, c.chip);
      EXPECT_EQ(label.content.fields.serial, std::to_string(c.serial));
    } else {
      EXPECT_NE(label.error.find(c.refusal), std::string::npos) << label.error;
    }
  }
}

// At the verdict: a verified unit whose serial another chip holds gets no label (the print server
// is never reached), the log says why, and the record keeps the refusal. A unit that is not
// verified gets nothing at all.
TEST_F(UnitLabelRecord, AtTheVerdictARefusedLabelIsNotPrintedAndTheRecordSaysWhy) {
  const std::string E = "0000000000000000E000", F = "0000000000000000F000";
  Burn(*rec, E, 100006, Outcome::Verified);
  const std::string uuid = Burn(*rec, F, 100006, Outcome::Verified);
  const SilentPrintServer& printer = *s_printer;
  UnitLabels labels(Labels());
  test::RecordingUi ui;
  BurnReport report;
  report.outcome = BurnOutcome::Verified;
  report.model = "Q58A";
  report.serial = 100006;
  report.chipId = F;
  report.startedAt = std::chrono::system_clock::now();
  labels.AfterVerdict(report, ui, rec.get());
  EXPECT_FALSE(printer.Reached());
  ASSERT_EQ(ui.log.size(), 1u);
  EXPECT_EQ(ui.log[0].rfind("标签打印失败:serial 100006 is held by 2 chips", 0), 0u) << ui.log[0];
  const std::string file = m_dir.dir() + "pelmo-records.sqlite";
  EXPECT_EQ(Sqlite3Of(file, "SELECT printed, substr(reason, 1, 31) FROM labels WHERE burn_uuid = '" + uuid + "'"),
            "0|serial 100006 is held by 2 chip\n");

  // Flashed but not verified: no label, no line, no row.
  report.outcome = BurnOutcome::NotVerified;
  report.serial = 100009;
  Burn(*rec, E, 100009, Outcome::NotVerified);
  ui.log.clear();
  labels.AfterVerdict(report, ui, rec.get());
  EXPECT_FALSE(printer.Reached());
  EXPECT_TRUE(ui.log.empty());
  EXPECT_EQ(Sqlite3Of(file, "SELECT count(*) FROM labels"), "1\n");
}

// A burn kept in the journal gets its label there; sending the journal brings the label into the
// record with the burn, once however often it is sent.
TEST_F(UnitLabelRecord, AJournalledBurnsLabelReachesTheRecordWithTheBurn) {
  auto journalOpened = record::Open(m_dir.dir() + "pelmo-records-pending.sqlite");
  ASSERT_TRUE(journalOpened.ok()) << journalOpened.error;
  record::Record& journal = *journalOpened.value;
  const std::string chip = "0000000000000000A000";
  const std::string uuid = Burn(journal, chip, 100011, Outcome::Verified);
  const SilentPrintServer& printer = *s_printer;  // answers nothing: the print fails after its time limit
  UnitLabels labels(Labels());
  test::RecordingUi ui;
  BurnReport report;
  report.outcome = BurnOutcome::Verified;
  report.model = "Q58A";
  report.serial = 100011;
  report.chipId = chip;
  report.startedAt = std::chrono::system_clock::now();
  labels.AfterVerdict(report, ui, nullptr, &journal);
  EXPECT_TRUE(printer.Reached()) << "the verdict alone decides while the record is away";
  const std::string kept = Sqlite3Of(m_dir.dir() + "pelmo-records-pending.sqlite",
                                     "SELECT burn_uuid, element_string FROM labels");
  const std::string udi =
      label::HumanReadable({kGtin, ProductionDate(record::FormatLocalTime(report.startedAt)), "100011", "L2026A"});
  EXPECT_EQ(kept, uuid + "|" + udi + "\n");

  const auto attempts = journal.Attempts(uuid);
  record::QueryFilter all;
  const auto burns = journal.Query(all);
  ASSERT_TRUE(burns.ok() && burns.value.size() == 1u);
  ASSERT_TRUE(rec->PutBurn(burns.value[0].row, attempts.value).ok());
  for (int send = 0; send < 2; ++send) EXPECT_EQ(SendLabels(journal, *rec, uuid), "");
  EXPECT_EQ(Sqlite3Of(m_dir.dir() + "pelmo-records.sqlite", "SELECT burn_uuid, element_string FROM labels"), kept);
}

}  // namespace
}  // namespace pelmo::station
