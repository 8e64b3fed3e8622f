// Listings of the record as CSV and JSON, read back by Python's csv and json modules rather than
// by the station's own code.
#include <gtest/gtest.h>

#include "record/listing.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::record {
namespace {

// Fields of each row as Python's reader sees them: fields joined by 0x1F, rows ended by 0x1E.
std::vector<std::vector<std::string>> ReadWithPython(const std::string& script, const std::string& content) {
  const auto python = test::FindProgram("python3");
  if (!python) {
    ADD_FAILURE() << "python3 not found (scripts/setup installs it)";
    return {};
  }
  test::TempDir dir("pelmo-listing");
  test::WriteFile(dir.path() / "in", content);
  const auto run = test::RunProgram(*python, {"-c", script, (dir.path() / "in").string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\x1e', start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> fields;
    const std::string row = run.out.substr(start, end - start);
    std::size_t f = 0;
    for (std::size_t sep; (sep = row.find('\x1f', f)) != std::string::npos; f = sep + 1) {
      fields.push_back(row.substr(f, sep - f));
    }
    fields.push_back(row.substr(f));
    rows.push_back(fields);
  }
  return rows;
}

const char* kReadCsv =
    "import csv, sys\n"
    "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
    "    for row in csv.reader(f, strict=True):\n"
    "        sys.stdout.write('\\x1f'.join(row) + '\\x1e')\n";

const char* kReadJson =
    "import json, sys\n"
    "rows = json.load(open(sys.argv[1], encoding='utf-8'))\n"
    "for o in rows:\n"
    "    sys.stdout.write('\\x1f'.join(k + '=' + json.dumps(v, ensure_ascii=False) for k, v in o.items()) + '\\x1e')\n";

BurnEntry AwkwardEntry() {
  BurnEntry e;
  e.id = 7;
  e.attempts = 4;
  e.durationMs = 28345;
  BurnRow& r = e.row;
  r.uuid = "6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6a7b90";
  r.startedAt = "2026-12-17T10:01:02.345+01:00";
  r.endedAt = "2026-12-17T10:01:30.690+01:00";
  r.station = "line-3:/opt/pelmo, hall \"B\"/";
  r.operatorName = "王工";
  r.model = "Q58\nrev 2";
  r.firmware = "foo.hex";
  r.firmwareSha256 = std::string(64, 'c');
  r.chipId = "0102030405060708090A";
  r.serial = 123456;
  r.encodedId = "A1B2C3D4E5F6";
  r.outcome = Outcome::NotVerified;
  r.failureReason = "tab\there, cr\r, backslash \\ and bell \x07";
  r.lane = 2;
  return e;
}

TEST(Listing, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},      {"", ""},
      {"a,b", "\"a,b\""},      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {"'single' ok", "'single' ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

TEST(Listing, CsvTextThatASpreadsheetWouldRunIsMarkedAsText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""}, {"+1", "'+1"}, {"-2+3", "'-2+3"}, {"@SUM(A1)", "'@SUM(A1)"},
      {"\tlead", "'\tlead"}, {"\rlead", "\"'\rlead\""}, {"a=b", "a=b"}, {"王工", "王工"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvText(c.in), c.out) << c.in;

  BurnEntry hostile = AwkwardEntry();
  hostile.row.operatorName = "=cmd|' /C calc'!A0";
  hostile.row.station = "+station";
  hostile.row.model = "-Q58";
  const auto rows = ReadWithPython(kReadCsv, CsvHeader() + CsvLine(hostile));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "'+station");
  EXPECT_EQ(rows[1][2], "'=cmd|' /C calc'!A0");
  EXPECT_EQ(rows[1][3], "'-Q58");
}

TEST(Listing, CsvReadsBackFieldForField) {
  const BurnEntry awkward = AwkwardEntry();
  BurnEntry running = awkward;
  running.durationMs.reset();
  running.row.probe = "000123456";
  const auto rows = ReadWithPython(kReadCsv, CsvHeader() + CsvLine(awkward) + CsvLine(running));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"started_at", "station", "operator", "model", "firmware",
                                                "firmware_sha256", "chip_id", "serial", "encoded_id", "outcome",
                                                "attempts", "duration_ms", "lane", "probe"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2026-12-17T10:01:02.345+01:00", "line-3:/opt/pelmo, hall \"B\"/",
                                                "王工", "Q58\nrev 2", "foo.hex", std::string(64, 'c'),
                                                "0102030405060708090A", "123456", "A1B2C3D4E5F6", "not-verified",
                                                "4", "28345", "2", ""}));
  EXPECT_EQ(rows[2][11], "");
  EXPECT_EQ(rows[2][13], "000123456");
}

TEST(Listing, JsonIsValidAndKeepsEveryCharacter) {
  BurnEntry withProbe = AwkwardEntry();
  withProbe.row.probe = "000123456";
  withProbe.row.nextSerial = 123457;
  const auto rows = ReadWithPython(kReadJson, "[" + JsonObject(AwkwardEntry()) + ",\n" + JsonObject(withProbe) + "]");
  ASSERT_EQ(rows.size(), 2u);
  const auto has = [](const std::vector<std::string>& fields, const std::string& field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
  };
  for (const char* field : {"station=\"line-3:/opt/pelmo, hall \\\"B\\\"/\"", "operator=\"王工\"",
                            "model=\"Q58\\nrev 2\"", "failure_reason=\"tab\\there, cr\\r, backslash \\\\ and bell \\u0007\"",
                            "serial=123456", "attempts=4", "duration_ms=28345", "serial_used=false",
                            "probe=null", "next_serial=null", "ended_at=\"2026-12-17T10:01:30.690+01:00\""}) {
    EXPECT_TRUE(has(rows[0], field)) << field;
  }
  EXPECT_TRUE(has(rows[1], "probe=\"000123456\""));
  EXPECT_TRUE(has(rows[1], "next_serial=123457"));
}

}  // namespace
}  // namespace pelmo::record
