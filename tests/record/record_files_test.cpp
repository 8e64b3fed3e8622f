// The record file itself: shared by processes, migrated once, and never harmed when it cannot be
// used.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "tests/record/record_fixture.h"

namespace pelmo::test {
namespace {

// Runs `body` in a child process and gives its exit code (-1 when it did not exit). The child
// ends with _exit so that nothing of the test program runs twice.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A record file as the first station program left it: version 1, before lanes and probes.
const char* kVersion1File = R"sql(
CREATE TABLE burns (
  id INTEGER PRIMARY KEY, uuid TEXT NOT NULL UNIQUE, started_at TEXT NOT NULL, ended_at TEXT,
  station TEXT NOT NULL, program_version TEXT NOT NULL, operator TEXT NOT NULL, os_user TEXT NOT NULL,
  model TEXT NOT NULL, firmware TEXT NOT NULL, firmware_size INTEGER NOT NULL,
  firmware_sha256 TEXT NOT NULL, params_flashed INTEGER NOT NULL DEFAULT 0,
  params_sha256 TEXT NOT NULL DEFAULT '', chip_id TEXT NOT NULL DEFAULT '', serial INTEGER NOT NULL,
  encoded_id TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL, failure_step TEXT NOT NULL DEFAULT '',
  failure_code TEXT NOT NULL DEFAULT '', failure_reason TEXT NOT NULL DEFAULT '',
  read_back TEXT NOT NULL DEFAULT '', next_serial INTEGER, serial_used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX burns_serial ON burns(serial);
CREATE INDEX burns_chip_id ON burns(chip_id);
CREATE INDEX burns_started_at ON burns(started_at);
CREATE TABLE attempts (
  id INTEGER PRIMARY KEY, burn_uuid TEXT NOT NULL REFERENCES burns(uuid), image TEXT NOT NULL, attempt INTEGER NOT NULL,
  started_at TEXT NOT NULL, duration_ms INTEGER NOT NULL, result TEXT NOT NULL,
  error_line TEXT NOT NULL DEFAULT '', UNIQUE (burn_uuid, image, attempt));
CREATE TABLE migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
INSERT INTO migrations VALUES (1, '2026-01-05T08:00:00.000+01:00');
INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, os_user, model,
  firmware, firmware_size, firmware_sha256, chip_id, serial, encoded_id, outcome, serial_used)
  VALUES ('6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6a7b90', '2026-01-05T09:00:00.000+01:00',
  '2026-01-05T09:00:40.000+01:00', 'old:/', '0.9', 'op01', 'line', 'Q58', 'foo.hex', 4096, 'aa',
  '0102030405060708090A', 100000, '0123456789AB', 'verified', 1);
PRAGMA journal_mode=WAL;
PRAGMA user_version=1;
)sql";

TEST(RecordFile, MigrationFromVersion1RunsOnceEvenWhenStationsOpenAtOnce) {
  TempDir dir("pelmo-record");
  const auto file = dir.path() / "r.sqlite";
  Sqlite3(file, kVersion1File);
  ASSERT_EQ(Sqlite3(file, "PRAGMA user_version"), "1\n");

  constexpr int kStations = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kStations; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(record::Open(file.string()).ok() ? 0 : 1);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(record::Open(file.string()).ok());

  EXPECT_EQ(Sqlite3(file, "PRAGMA user_version"), std::to_string(record::kSchemaVersion) + "\n");
  std::string eachOnce;
  for (int v = 1; v <= record::kSchemaVersion; ++v) eachOnce += std::to_string(v) + "|1\n";
  EXPECT_EQ(Sqlite3(file, "SELECT version, count(*) FROM migrations GROUP BY version"), eachOnce);
  EXPECT_EQ(Sqlite3(file, "SELECT serial, outcome, lane, probe IS NULL FROM burns"), "100000|verified|1|1\n");

  auto rec = std::move(record::Open(file.string()).value);
  EXPECT_EQ(rec->HighestUsedSerial().value, std::optional<int>(100000));
  auto row = NewBurn("new:/", 100001);
  row.lane = 3;
  ASSERT_TRUE(rec->BeginBurn(row).ok());
  EXPECT_EQ(Sqlite3(file, "SELECT lane FROM burns WHERE serial = 100001"), "3\n");
}

TEST(RecordFile, StationsWritingOneFileAtOnceLoseNothing) {
  TempDir dir("pelmo-record");
  const auto file = dir.path() / "shared.sqlite";
  constexpr int kStations = 4;
  constexpr int kBurns = 40;

  // Every station creates the file if it is first, as stations starting together would.
  std::vector<pid_t> children;
  for (int s = 0; s < kStations; ++s) {
    const pid_t pid = fork();
    if (pid == 0) {
      auto opened = record::Open(file.string());
      if (!opened.ok()) _exit(10);
      auto& rec = *opened.value;
      const std::string station = "host:/station" + std::to_string(s) + "/";
      for (int b = 0; b < kBurns; ++b) {
        const auto row = NewBurn(station, 100000 + s * 1000 + b);
        if (!rec.BeginBurn(row).ok()) _exit(11);
        for (int a = 1; a <= 3; ++a) {
          if (!rec.AddAttempt(row.uuid, {"foo.hex", a, row.startedAt, 10, {}, ""}).ok()) _exit(12);
        }
        if (!rec.MarkSerialUsed(row.uuid).ok()) _exit(13);
        const auto done = Finished(row, record::Outcome::Verified, "0102030405060708090A", "0123456789AB", true);
        if (!rec.FinishBurn(done).ok()) _exit(14);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  const int total = kStations * kBurns;
  EXPECT_EQ(Sqlite3(file, "SELECT count(*), count(DISTINCT uuid), count(DISTINCT serial), sum(serial_used) "
                          "FROM burns WHERE outcome = 'verified'"),
            std::to_string(total) + "|" + std::to_string(total) + "|" + std::to_string(total) + "|" +
                std::to_string(total) + "\n");
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM attempts"), std::to_string(3 * total) + "\n");
  EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM migrations"), std::to_string(record::kSchemaVersion) + "\n");
  EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check"), "ok\n");
}

// One process opens the record file again (a lane, the heartbeat) while a connection of its
// own writes it, and another program (sqlite3 here: a `records` reader, another station) opens and
// closes it in between. Nothing written after that is lost: the second opening left the first
// connection's locks in place, so the other program never took the write-ahead log for its own.
TEST(RecordFile, OpenedAgainInOneProcessItsWritesStayVisibleToOtherPrograms) {
  TempDir dir("pelmo-record");
  const auto file = dir.path() / "pelmo-records.sqlite";
  auto first = record::Open(file.string());
  ASSERT_TRUE(first.ok()) << first.error;
  const auto before = NewBurn("host:/a/", 100000);
  ASSERT_TRUE(first.value->BeginBurn(before).ok());
  auto again = record::Open(file.string());
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(Sqlite3(file, "SELECT serial FROM burns"), "100000\n");

  const auto after = NewBurn("host:/a/", 100001);
  ASSERT_TRUE(first.value->BeginBurn(after).ok());
  ASSERT_TRUE(again.value->MarkSerialUsed(before.uuid).ok());
  EXPECT_EQ(Sqlite3(file, "SELECT serial, serial_used FROM burns ORDER BY serial"), "100000|1\n100001|0\n");
}

TEST(RecordFile, FilesThatAreNoRecordAreErrorsAndStayByteForByte) {
  TempDir dir("pelmo-record");
  // A real record with its first page (the schema) overwritten.
  const auto damaged = dir.path() / "damaged.sqlite";
  {
    auto rec = std::move(record::Open(damaged.string()).value);
    ASSERT_TRUE(rec->BeginBurn(NewBurn("s:/", 100000)).ok());
  }
  std::string bytes = ReadFile(damaged);
  ASSERT_GT(bytes.size(), 4096u);
  for (std::size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
  WriteFile(damaged, bytes);

  std::string text(9000, 'x');
  text.replace(0, 22, "serial,chip\n100000,AB\n");
  std::string newer;  // a record of a program newer than this one
  {
    const auto file = dir.path() / "newer.sqlite";
    ASSERT_TRUE(record::Open(file.string()).ok());
    // Its migrations changed what existing data means: stations of this version may not write it.
    Sqlite3(file, "PRAGMA user_version=99; UPDATE meta SET value = 99 WHERE key = 'compatible_version'");
    newer = ReadFile(file);
  }

  const struct {
    const char* name;
    std::string content;
    const char* mentions;
  } cases[] = {
      {"notes.csv", text, "not a database"},
      {"damaged.sqlite", bytes, "malformed"},
      {"newer.sqlite", newer, "newer than this program"},
  };
  for (const auto& c : cases) {
    const auto file = dir.path() / c.name;
    WriteFile(file, c.content);
    for (const bool readOnly : {false, true}) {
      record::OpenOptions options;
      options.readOnly = readOnly;
      const auto opened = record::Open(file.string(), options);
      EXPECT_FALSE(opened.ok()) << c.name;
      EXPECT_NE(opened.error.find(file.string()), std::string::npos) << opened.error;
      EXPECT_NE(opened.error.find(c.mentions), std::string::npos) << c.name << ": " << opened.error;
      EXPECT_TRUE(ReadFile(file) == c.content) << c.name << " was changed";
    }
  }
}

TEST(RecordFile, ReadingNeverCreatesAFile) {
  TempDir dir("pelmo-record");
  const auto file = dir.path() / "missing.sqlite";
  record::OpenOptions options;
  options.readOnly = true;
  const auto opened = record::Open(file.string(), options);
  EXPECT_FALSE(opened.ok());
  EXPECT_NE(opened.error.find(file.string()), std::string::npos) << opened.error;
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(RecordFile, ReadOnlyFolderOrFileStopsTheStationAndIsLeftAlone) {
  // Root may write anything, so as root the attempt runs as "nobody" in a child process.
  const bool asRoot = geteuid() == 0;
  const uid_t nobody = 65534;
  const auto dropRoot = [&]() {
    return !asRoot || (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0);
  };

  const struct {
    const char* what;
    bool fileExists;
    bool folderWritable;
  } cases[] = {
      {"read-only folder, no record yet", false, false},
      {"read-only record in a read-only folder", true, false},
      {"read-only record in a writable folder", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir("pelmo-record");
    const auto file = dir.path() / "r.sqlite";
    if (c.fileExists) {
      auto rec = std::move(record::Open(file.string()).value);
      ASSERT_TRUE(rec->BeginBurn(NewBurn("s:/", 100000)).ok());
    }
    const std::string before = c.fileExists ? ReadFile(file) : "";
    std::filesystem::permissions(dir.path(), c.folderWritable ? std::filesystem::perms::all
                                                              : std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_exec |
                                                                    std::filesystem::perms::others_read |
                                                                    std::filesystem::perms::others_exec);
    if (c.fileExists) {
      std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    }

    // 0: the error came at open or at the first write; 1: a burn was written; 2: could not drop root.
    const int rc = InChild([&]() {
      if (!dropRoot()) return 2;
      auto opened = record::Open(file.string());
      if (!opened.ok()) return opened.error.find(file.string()) != std::string::npos ? 0 : 3;
      return opened.value->BeginBurn(NewBurn("s:/", 100001)).ok() ? 1 : 0;
    });
    if (rc == 2) GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(rc, 0) << c.what;
    if (c.fileExists) {
      EXPECT_TRUE(ReadFile(file) == before) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  }
}

}  // namespace
}  // namespace pelmo::test
