// The UDI label end to end: pelmo-cli burns a simulated unit with labels on and prints through a
// real CUPS scheduler of the test's own (scripts/label-printer: loopback only, its own
// configuration and spool) to a cups-pdf queue; the printed PDF is decoded as a scanner would.
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "label/element_string.h"
#include "record/identity.h"
#include "record/record.h"
#include "station/unit_label.h"
#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGtin = "09506000134352";

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

/// What a scanner reads from the first page of a PDF: the DataMatrix with FNC1 as GS.
std::string Decode(const fs::path& pdf) {
  const auto pdftoppm = FindProgram("pdftoppm");
  const auto dmtxread = FindProgram("dmtxread");
  if (!pdftoppm || !dmtxread) return "pdftoppm or dmtxread missing (scripts/setup installs them)";
  TempDir tmp("pelmo-label");
  const auto png = tmp.path() / "page";
  const auto r = RunProgram(*pdftoppm, {"-r", "600", "-gray", "-png", "-singlefile", "-f", "1", pdf.string(), png.string()});
  if (r.exitCode != 0) return "pdftoppm: " + r.err;
  return RunProgram(*dmtxread, {"-G", "29", "-N", "1", png.string() + ".png"}).out;
}

/// The first page's size of a PDF in millimetres, as pdfinfo reads it; zeros when it cannot.
std::pair<double, double> PageSizeMm(const fs::path& pdf) {
  const auto pdfinfo = FindProgram("pdfinfo");
  if (!pdfinfo) return {0, 0};
  const std::string info = RunProgram(*pdfinfo, {pdf.string()}).out;
  const auto at = info.find("Page size:");
  double w = 0, h = 0;
  if (at == std::string::npos || std::sscanf(info.c_str() + at, "Page size: %lf x %lf pts", &w, &h) != 2) return {0, 0};
  return {w * 25.4 / 72, h * 25.4 / 72};
}

class LabelLine : public BurnLine {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;  // the printer needs root; SetUp says so
    s_dir = std::make_unique<TempDir>("pelmo-cups");
    const int port = FreeLoopbackPort();
    s_printer = std::make_unique<BackgroundProgram>(std::vector<std::string>{
        std::string(PELMO_SOURCE_DIR) + "/scripts/label-printer", s_dir->dir() + "cups", std::to_string(port), "labels"});
    s_ready = s_printer->FirstLine(std::chrono::seconds(60));
    s_server = "127.0.0.1:" + std::to_string(port);
    // A second queue that takes no job: stopped, as an operator leaves a printer out of labels.
    const auto lpadmin = FindProgram("lpadmin");
    const auto cupsdisable = FindProgram("cupsdisable");
    if (lpadmin && cupsdisable) {
      (void)RunProgram(*lpadmin, {"-h", s_server, "-p", "stopped", "-E", "-v", "cups-pdf:/", "-P",
                                  "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"});
      (void)RunProgram(*cupsdisable, {"-h", s_server, "-r", "out of labels", "stopped"});
    }
  }
  static void TearDownTestSuite() {
    s_printer.reset();
    s_dir.reset();
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test's own CUPS scheduler needs root";
    ASSERT_EQ(s_ready.rfind("ready ", 0), 0u) << "scripts/label-printer said: " << s_ready;
    BurnLine::SetUp();
    setenv("CUPS_SERVER", s_server.c_str(), 1);
    WriteSettings("labels");
  }
  void TearDown() override {
    unsetenv("CUPS_SERVER");
    BurnLine::TearDown();
  }

  void WriteSettings(const std::string& queue) {
    WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                                             settings.probeDriver + "\"\n[label]\nenabled = true\nprinter = \"" + queue +
                                             "\"\nlot = \"L2026A\"\n[[label.model]]\nname = \"Q58A\"\ngtin = \"" +
                                             kGtin + "\"\n");
  }

  ProgramRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--station-dir", stationDir});
    return RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli", args);
  }

  /// The PDF cups-pdf writes for the label of `serial`, once written whole (cups-pdf writes it in
  /// place: its end marker comes last); empty when none came.
  static fs::path PrintedPdf(const std::string& serial, const std::set<fs::path>& before = {}) {
    const fs::path out = s_dir->path() / "cups" / "pdf";
    fs::path found;
    (void)WaitUntil(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(out, ec)) {
            const std::string name = e.path().filename().string();
            if (name.find("label-" + serial) != std::string::npos && !before.contains(e.path()) &&
                name.ends_with(".pdf") && WrittenWhole(e.path())) {
              found = e.path();
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    return found;
  }

  /// True when the file ends as a whole PDF does: "%%EOF" in its last bytes.
  static bool WrittenWhole(const fs::path& pdf) {
    const std::string bytes = ReadFile(pdf);
    return bytes.find("%%EOF", bytes.size() > 64 ? bytes.size() - 64 : 0) != std::string::npos;
  }

  /// The labels the record holds for the unit carrying `serial`.
  std::vector<record::LabelRow> RecordedLabels(int serial) const {
    auto rec = record::Open(stationDir + "pelmo-records.sqlite");
    if (!rec.ok()) return {};
    const auto use = rec.value->SerialUse(serial);
    if (!use.ok() || !use.value) return {};
    return rec.value->Labels(use.value->uuid).value;
  }

  static std::string Today() { return station::ProductionDate(record::FormatLocalTime(std::chrono::system_clock::now())); }

  static inline std::unique_ptr<TempDir> s_dir;
  static inline std::unique_ptr<BackgroundProgram> s_printer;
  static inline std::string s_ready;
  static inline std::string s_server;
};

TEST_F(LabelLine, VerifiedUnitsLabelIsPrintedRecordedAndPrintedAgainFromTheRecord) {
  const label::UdiFields unit{kGtin, Today(), "100042", "L2026A"};
  const std::string udi = label::HumanReadable(unit);

  const ProgramRun burn = Cli({"burn", "--model", "Q58A", "--serial", "100042", "--guest"});
  ASSERT_EQ(burn.exitCode, 0) << burn.out << burn.err;
  EXPECT_NE(burn.out.find("标签已打印:" + udi), std::string::npos) << burn.out;
  const fs::path printed = PrintedPdf("100042");
  ASSERT_FALSE(printed.empty()) << "cups-pdf wrote no label";
  EXPECT_EQ(Decode(printed), label::Transmitted(unit));
  // Printed on the label stock (label.size_mm, 30 x 15 by default), upright: not in the middle
  // of the queue's A4.
  const auto [width, height] = PageSizeMm(printed);
  EXPECT_NEAR(width, 30, 0.5);
  EXPECT_NEAR(height, 15, 0.5);

  auto labels = RecordedLabels(100042);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_TRUE(labels[0].printed);
  EXPECT_FALSE(labels[0].reprint);
  EXPECT_EQ(labels[0].elementString, udi);
  EXPECT_EQ(labels[0].printer, "labels");

  // A reprint prints what the record keeps, even when the lot setting has changed since.
  WriteFile(stationDir + "pelmo.toml", "[label]\nlot = \"OTHER\"\n[[label.model]]\nname = \"Q58A\"\ngtin = \"" +
                                           std::string(kGtin) + "\"\n");
  const ProgramRun reprint = Cli({"label", "--serial", "100042", "--printer", "labels"});
  ASSERT_EQ(reprint.exitCode, 0) << reprint.out << reprint.err;
  EXPECT_NE(reprint.out.find("标签已打印:" + udi), std::string::npos) << reprint.out;
  const fs::path again = PrintedPdf("100042", {printed});
  ASSERT_FALSE(again.empty()) << "cups-pdf wrote no reprint";
  EXPECT_EQ(Decode(again), label::Transmitted(unit));
  labels = RecordedLabels(100042);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_TRUE(labels[1].printed);
  EXPECT_TRUE(labels[1].reprint);

  // The same label as a file, without a printer (outside the data folder, here the station's).
  const std::string file = stationDir + "../label 100042.pdf";
  const ProgramRun pdf = Cli({"label", "--serial", "100042", "--pdf", file});
  ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
  EXPECT_EQ(Decode(file), label::Transmitted(unit));
  EXPECT_EQ(RecordedLabels(100042).size(), 2u) << "a PDF is no print";
}

TEST_F(LabelLine, APrintThatFailsLeavesTheUnitVerifiedAndTheRecordSaysSo) {
  // A print server that takes the connection and never answers.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string silentServer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const struct {
    const char* name;
    std::string server;
    std::string queue;
    std::string reason;
  } cases[] = {
      {"stopped queue", s_server, "stopped", "printer stopped is stopped (out of labels)"},
      {"silent print server", silentServer, "labels",
       "no answer from the print server " + silentServer + " within 2000 ms"},
  };
  int serial = 100043;
  int unit = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NewSimDevice(device, "77770000000000" + std::to_string(10 + unit++)));  // a unit of its own
    setenv("CUPS_SERVER", c.server.c_str(), 1);
    WriteSettings(c.queue);
    const std::string serialText = std::to_string(serial);
    const ProgramRun burn = Cli({"burn", "--model", "Q58A", "--serial", serialText, "--guest", "--json"});
    EXPECT_EQ(burn.exitCode, 0) << burn.out << burn.err;
    EXPECT_NE(burn.out.find("\"verified\""), std::string::npos) << burn.out;
    // With --json the log lines go to standard error, the document alone to standard output.
    EXPECT_NE(burn.err.find("标签打印失败:" + c.reason), std::string::npos) << burn.err;
    const auto labels = RecordedLabels(serial);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_FALSE(labels[0].printed);
    EXPECT_EQ(labels[0].reason, c.reason);
    EXPECT_EQ(labels[0].elementString, label::HumanReadable({kGtin, Today(), serialText, "L2026A"}));
    ++serial;
  }
  close(silent);
}

TEST_F(LabelLine, NoLabelWithoutAGtinNorForASerialNoVerifiedUnitCarries) {
  // Q58B has no [[label.model]]: verified, no label, one line saying why.
  const ProgramRun burn = Cli({"burn", "--model", "Q58B", "--serial", "100044", "--guest"});
  EXPECT_EQ(burn.exitCode, 0) << burn.out << burn.err;
  EXPECT_NE(burn.out.find("型号Q58B没有标签设置,不打印标签"), std::string::npos) << burn.out;
  EXPECT_TRUE(RecordedLabels(100044).empty());
  const ProgramRun noGtin = Cli({"label", "--serial", "100044", "--pdf", stationDir + "x.pdf"});
  EXPECT_EQ(noGtin.exitCode, 1);
  EXPECT_NE(noGtin.err.find("model Q58B has no [[label.model]]"), std::string::npos) << noGtin.err;

  // A unit whose ID image failed carries no verified serial: refused with the burn's outcome.
  fs::remove(stationDir + "foo.hex");
  EXPECT_EQ(Cli({"burn", "--model", "Q58A", "--serial", "100045", "--guest"}).exitCode, 1);
  const ProgramRun refused = Cli({"label", "--serial", "100045"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("serial 100045"), std::string::npos) << refused.err;
  const ProgramRun unknown = Cli({"label", "--serial", "999999", "--pdf", stationDir + "x.pdf"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("serial 999999 is not in the record"), std::string::npos) << unknown.err;
  EXPECT_FALSE(fs::exists(stationDir + "x.pdf"));
}

// A unit flashed whole but not verified (its ID area tampered with after the loader ran) gets no
// label: the decision at the verdict takes "verified", never "flashed".
TEST_F(LabelLine, AUnitThatIsFlashedButNotVerifiedGetsNoLabel) {
  WrapBatchFile("");
  WriteFile(stationDir + "pelmo.sh",
            "#!/bin/sh\n\"$(dirname \"$0\")/pelmo-sim.sh\" \"$1\" \"$2\"\n"
            "case \"$1\" in *dst_foo.hex) \"$(dirname \"$0\")/sim/pelmo-sim\" write \"$PELMO_SIM_TARGET\" " +
                std::to_string(0x0015A000 + 11) + " 2A ;; esac\n");
  const ProgramRun burn = Cli({"burn", "--model", "Q58A", "--serial", "100046", "--guest"});
  EXPECT_EQ(burn.exitCode, 3) << burn.out << burn.err;
  EXPECT_EQ(burn.out.find("标签"), std::string::npos) << burn.out;
  EXPECT_EQ(Sqlite3(stationDir + "pelmo-records.sqlite", "SELECT outcome, serial_used FROM burns"), "not-verified|1\n");
  EXPECT_EQ(Sqlite3(stationDir + "pelmo-records.sqlite", "SELECT count(*) FROM labels"), "0\n");
  // The printer got nothing: a verified unit's label, printed next, is the queue's first file.
  std::filesystem::rename(stationDir + "pelmo-sim.sh", stationDir + "pelmo.sh");
  ASSERT_TRUE(NewSimDevice(device, "0123456789ABCDE0"));
  ASSERT_EQ(Cli({"burn", "--model", "Q58A", "--serial", "100047", "--guest"}).exitCode, 0);
  ASSERT_FALSE(PrintedPdf("100047").empty());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(s_dir->path() / "cups" / "pdf", ec)) {
    EXPECT_EQ(e.path().filename().string().find("label-100046"), std::string::npos) << e.path();
  }
}

// --pdf writes a new file outside the data folder, or replaces a label PDF written before; it
// never writes over the record (which it once did, exiting 0), another file, or into the data folder.
TEST_F(LabelLine, APdfGoesOnlyToANewFileOrOverALabelPdf) {
  ASSERT_EQ(Cli({"burn", "--model", "Q58A", "--serial", "100048", "--guest"}).exitCode, 0);
  const std::string record = stationDir + "pelmo-records.sqlite";
  const std::string outside = stationDir + "../";
  WriteFile(outside + "notes.pdf", "%PDF-1.4 someone else's document\n%%EOF\n");
  ASSERT_EQ(::mkfifo((outside + "fifo.pdf").c_str(), 0600), 0);
  fs::create_symlink(outside + "notes.pdf", outside + "link.pdf");
  const label::UdiFields unit{kGtin, Today(), "100048", "L2026A"};
  const struct {
    const char* name;
    std::string file;
    int exitCode;
    const char* says;  // on stderr; empty: written
  } cases[] = {
      {"the production record", record, 2, " is in the data folder "},
      {"the record by its name alone", "pelmo-records.sqlite", 2, " is in the data folder "},
      {"a new file in the data folder", stationDir + "label.pdf", 2, " is in the data folder "},
      {"another program's PDF", outside + "notes.pdf", 2, "exists and is no label PDF written by this station"},
      {"a FIFO", outside + "fifo.pdf", 2, "is a FIFO, not a regular file"},
      {"a link", outside + "link.pdf", 2, "is a symbolic link"},
      {"a new file", outside + "new label.pdf", 0, ""},
      {"the label PDF written before", outside + "new label.pdf", 0, ""},
  };
  const std::string recordBefore = ReadFile(record);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run from the data folder, so that a bare name means a file there.
    const ProgramRun run = RunProgram("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", stationDir,
                                                  std::string(PELMO_STATION_DIR) + "/pelmo-cli", "--station-dir",
                                                  stationDir, "label", "--serial", "100048", "--pdf", c.file});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    if (*c.says != '\0') {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(Decode(c.file), label::Transmitted(unit));
    }
  }
  // What was refused is as it was; sqlite3 still reads the record.
  EXPECT_EQ(ReadFile(record), recordBefore);
  EXPECT_EQ(Sqlite3(record, "SELECT serial, outcome FROM burns"), "100048|verified\n");
  EXPECT_EQ(ReadFile(outside + "notes.pdf"), "%PDF-1.4 someone else's document\n%%EOF\n");
  EXPECT_FALSE(fs::exists(stationDir + "label.pdf"));
}

// pelmo-cli label refuses a serial that two chips hold, with the reason, and writes nothing.
TEST_F(LabelLine, NoLabelForASerialTwoChipsHold) {
  ASSERT_EQ(Cli({"burn", "--model", "Q58A", "--serial", "100049", "--guest"}).exitCode, 0);
  {
    // Another station of the record verified another chip with the same serial.
    auto rec = record::Open(stationDir + "pelmo-records.sqlite");
    ASSERT_TRUE(rec.ok()) << rec.error;
    record::BurnRow row;
    row.uuid = record::NewUuid();
    row.startedAt = record::FormatLocalTime(std::chrono::system_clock::now());
    row.station = "other:station";
    row.model = "Q58A";
    row.serial = 100049;
    ASSERT_TRUE(rec.value->BeginBurn(row).ok());
    ASSERT_TRUE(rec.value->NoteIdentity(row.uuid, "FEDCBA98765432100000", 100049, "0123456789AB").ok());
    ASSERT_TRUE(rec.value->MarkSerialUsed(row.uuid).ok());
  }
  const std::string file = stationDir + "../twice.pdf";
  const ProgramRun pdf = Cli({"label", "--serial", "100049", "--pdf", file});
  EXPECT_EQ(pdf.exitCode, 1);
  EXPECT_NE(pdf.err.find("serial 100049 is held by 2 chips"), std::string::npos) << pdf.err;
  EXPECT_FALSE(fs::exists(file));
  const ProgramRun print = Cli({"label", "--serial", "100049"});
  EXPECT_EQ(print.exitCode, 1);
  EXPECT_NE(print.err.find("serial 100049 is held by 2 chips"), std::string::npos) << print.err;
}

// The record is locked by another process while the loader runs: the burn goes to the journal,
// its label is printed as the verdict says and kept in the journal, and it is in the record once
// the next burn has sent the journal there.
TEST_F(LabelLine, AJournalledBurnsLabelReachesTheRecordWithTheJournal) {
  // The record's deadline shorter than the locker's hold, so the burn's writes go to the journal.
  WriteFile(stationDir + "pelmo.toml", ReadFile(stationDir + "pelmo.toml") + "[record]\nwait_ms = 2000\n");
  // The locker holds the record until the test lets it go; the batch file goes on once it holds it.
  const std::string held = stationDir + "../locker-held";
  const std::string release = stationDir + "../locker-release";
  const std::string released = stationDir + "../locker-released";
  WrapBatchFile("case \"$1\" in *Q58A.hex) setsid python3 -c 'import os, sqlite3, sys, time\n"
                "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                "c.execute(\"BEGIN EXCLUSIVE\")\n"
                "open(sys.argv[2], \"w\").close()\n"
                "end = time.time() + 120\n"
                "while not os.path.exists(sys.argv[3]) and time.time() < end: time.sleep(0.02)\n"
                "c.execute(\"ROLLBACK\")\n"
                "c.close()\n"
                "open(sys.argv[4], \"w\").close()' \"$(dirname \"$0\")/pelmo-records.sqlite\" \"" +
                held + "\" \"" + release + "\" \"" + released + "\" </dev/null >/dev/null 2>&1 &\n" +
                "while [ ! -e \"" + held + "\" ]; do sleep 0.02; done;; esac");
  const ProgramRun first = Cli({"burn", "--model", "Q58A", "--serial", "100050", "--guest"});
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  const label::UdiFields unit{kGtin, Today(), "100050", "L2026A"};
  EXPECT_NE(first.out.find("标签已打印:" + label::HumanReadable(unit)), std::string::npos) << first.out;
  const fs::path printed = PrintedPdf("100050");
  ASSERT_FALSE(printed.empty()) << "cups-pdf wrote no label";
  EXPECT_EQ(Decode(printed), label::Transmitted(unit));
  const std::string journal = stationDir + "pelmo-records-pending.sqlite";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(Sqlite3(journal, "SELECT l.printed, l.element_string FROM labels l JOIN burns b ON b.uuid = l.burn_uuid "
                             "WHERE b.serial = 100050"),
            "1|" + label::HumanReadable(unit) + "\n");

  std::filesystem::rename(stationDir + "pelmo-sim.sh", stationDir + "pelmo.sh");
  ASSERT_TRUE(NewSimDevice(device, "0123456789ABCDE1"));
  // While the locker holds the record a press is refused; once it has let go, the next one burns.
  EXPECT_EQ(Cli({"burn", "--model", "Q58A", "--serial", "100051", "--guest"}).exitCode, 2);
  WriteFile(release, "");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(released); }, std::chrono::seconds(60)));
  const ProgramRun second = Cli({"burn", "--model", "Q58A", "--serial", "100051", "--guest"});
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(Sqlite3(stationDir + "pelmo-records.sqlite",
                    "SELECT b.serial, l.printed, l.reprint FROM labels l JOIN burns b ON b.uuid = l.burn_uuid "
                    "ORDER BY b.serial"),
            "100050|1|0\n100051|1|0\n");
}

}  // namespace
}  // namespace pelmo::test
