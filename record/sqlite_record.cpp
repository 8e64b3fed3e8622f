// The production record in one SQLite file.
#include "record/record.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <thread>
#include <utility>

#include "record/identity.h"
#include "record/schema.h"

namespace pelmo::record {
namespace {

// A prepared statement, finalized with the object. Binding is 1-based like SQLite's.
class Statement {
 public:
  // The text is passed with its length, so it need not end in a NUL. When preparing fails, m_stmt
  // stays null and m_rc holds the code; the later binds then fail too, but Keep holds on to this
  // first code and Step returns it, so callers check for errors once, at Step.
  Statement(sqlite3* db, std::string_view sql) {
    m_rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
  }
  // Finalizing a null statement does nothing, so an object whose SQL did not compile is destroyed
  // like any other.
  ~Statement() { sqlite3_finalize(m_stmt); }
  // Two copies would finalize the same sqlite3_stmt twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] bool prepared() const { return m_rc == SQLITE_OK; }

  Statement& Bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
    // FormatLocalTime may be gone by the time Step runs. An empty std::string is stored as '' and
    // not as NULL; a column that needs NULL has to go through BindNull.
    Keep(sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Without this overload a string literal would pick the bool one, since pointer to bool is a
  // built-in conversion and beats the one to string_view: Bind(17, "in-progress") would store 1.
  Statement& Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
  Statement& Bind(int i, std::int64_t value) {
    Keep(sqlite3_bind_int64(m_stmt, i, value));
    return *this;
  }
  // Without this overload an int argument would be ambiguous between the std::int64_t and the bool
  // versions.
  Statement& Bind(int i, int value) { return Bind(i, static_cast<std::int64_t>(value)); }
  Statement& Bind(int i, bool value) { return Bind(i, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& BindNull(int i) {
    Keep(sqlite3_bind_null(m_stmt, i));
    return *this;
  }
  // An empty optional becomes NULL; a full one goes to the overload for its own type.
  template <typename T>
  Statement& Bind(int i, const std::optional<T>& value) {
    return value ? Bind(i, *value) : BindNull(i);
  }

  /// SQLITE_ROW, SQLITE_DONE or the error code (also one of preparing or binding).
  int Step() {
    // A failed prepare or bind is reported here instead of running the statement, so no row is
    // written with a parameter left unset by a failed bind. The codes of sqlite3_step itself are
    // handed back without being kept in m_rc.
    if (m_rc != SQLITE_OK) return m_rc;
    return sqlite3_step(m_stmt);
  }

  [[nodiscard]] std::string Text(int col) const {
    // The text is fetched before its byte count because sqlite3_column_text may convert the value,
    // and the count must be that of the converted text. NULL reads as "", so a caller that has to
    // tell the two apart uses IsNull or OptText.
    const auto* p = sqlite3_column_text(m_stmt, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
             : std::string();
  }
  // NULL reads as 0 here, which is why ReadEntry asks IsNull before it fills an optional number.
  [[nodiscard]] std::int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
  [[nodiscard]] bool IsNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
  [[nodiscard]] std::optional<std::string> OptText(int col) const {
    return IsNull(col) ? std::nullopt : std::optional(Text(col));
  }

 private:
  void Keep(int rc) {
    // The first failure is kept, because later binds on a broken statement only give follow-on
    // codes.
    if (m_rc == SQLITE_OK) m_rc = rc;
  }
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_OK;
};

// sqlite3_errmsg tells of the latest call on the connection, so this has to be called before
// anything else runs on db, a ROLLBACK or a close included. db is null when SQLite could not even
// allocate the connection.
std::string Describe(const std::string& path, std::string_view what, sqlite3* db) {
  return "record " + path + ": " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; a failure rolls everything back. Taking the
// write lock first means a busy wait happens at BEGIN, where the time-out applies, never half
// way through.
template <typename Body>
Status InWriteTransaction(sqlite3* db, const std::string& path, std::string_view what, Body body) {
  // From here to COMMIT no other connection can write, so a body may read a row, decide on it and
  // write without the answer changing in between. The body returns "" for success or the full
  // error text; it must not begin or end a transaction itself.
  if (Exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return {Describe(path, what, db)};
  std::string error = body();
  // The body's own statements are finalized when it returns, so none of them is still stepping at
  // COMMIT. A COMMIT that fails counts as a failure of the whole write.
  if (error.empty() && Exec(db, "COMMIT") != SQLITE_OK) error = Describe(path, what, db);
  // The error text is already stored, since ROLLBACK would replace the connection's message.
  // SQLite ends the transaction by itself on some errors, such as a full disk; autocommit is then
  // back on and there is nothing left to roll back.
  if (!error.empty() && !sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
  return {error};
}

// A database that was just created has user_version 0, so Migrate runs every migration with a
// version above 0 on it.
Result<int> ReadUserVersion(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  if (s.Step() != SQLITE_ROW) return {0, sqlite3_errmsg(db)};
  return {static_cast<int>(s.Int(0)), ""};
}

// Setting WAL takes a lock that the busy handler does not always wait for; two stations
// creating the file at once retry here within the same time limit.
std::string SetWalJournal(sqlite3* db, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the wall clock is set. The deadline is checked
  // after a try, so even a limit of 0 gives one attempt.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Statement s(db, "PRAGMA journal_mode=WAL");
    const int rc = s.Step();
    if (rc == SQLITE_ROW) {
      if (s.Text(0) == "wal") return {};
      return "cannot switch to WAL journal (journal mode stays " + s.Text(0) + ")";
    }
    // Open has turned on extended result codes, which keep the primary code in the low byte:
    // SQLITE_BUSY_RECOVERY is 261, and 261 & 0xFF is 5, SQLITE_BUSY. Comparing the whole value
    // would take such a passing lock for a final error.
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return sqlite3_errmsg(db);
    if (std::chrono::steady_clock::now() >= until) return sqlite3_errmsg(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Brings the schema up to date in one transaction: each migration above the file's version runs in
// order, is noted in the migrations table and raises user_version. If the step to version 5 fails
// on a file at version 3, the step to 4 is undone with it and the file stays at 3. Open has
// already turned foreign keys on, and that setting cannot be changed inside a transaction, so the
// steps run with it in force.
std::string Migrate(sqlite3* db) {
  if (Exec(db, "BEGIN EXCLUSIVE") != SQLITE_OK) return sqlite3_errmsg(db);
  // Another station may have migrated while this one waited for the lock.
  const auto version = ReadUserVersion(db);
  // A version that could not be read counts as an error from the start, so the loop stops before
  // its first step and the transaction is rolled back.
  std::string error = version.error;
  for (const auto& m : Migrations()) {
    if (!error.empty()) break;
    // Skips what the file already has: at version 3, the migrations to 1, 2 and 3 are passed over
    // and the one to 4 is the first to run.
    if (m.version <= version.value) continue;
    for (const std::string& sql : MigrationSql(m, Dialect::Sqlite)) {
      if (Exec(db, sql.c_str()) != SQLITE_OK) {
        error = "migration to version " + std::to_string(m.version) + ": " + sqlite3_errmsg(db);
        break;
      }
    }
    if (!error.empty()) break;
    // Noted after the migration's own statements, so the migration that creates the migrations
    // table can be noted in it as well.
    Statement note(db, "INSERT INTO migrations(version, applied_at) VALUES(?, ?)");
    note.Bind(1, m.version).Bind(2, FormatLocalTime(std::chrono::system_clock::now()));
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(m.version);
    if (note.Step() != SQLITE_DONE || Exec(db, setVersion.c_str()) != SQLITE_OK) {
      error = "migration to version " + std::to_string(m.version) + ": " + sqlite3_errmsg(db);
    }
  }
  if (error.empty() && Exec(db, "COMMIT") != SQLITE_OK) error = sqlite3_errmsg(db);
  if (!error.empty() && !sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
  return error;
}

// ReadEntry reads these by position, 0 for b.id up to 27 for the duration, so a column added,
// removed or moved here must be changed there too. The query has to name the burns table b.
// julianday gives days: a burn of 1.5 s differs by 1.5 / 86400, which times 86400000 is 1500 ms.
// It is rounded first because CAST cuts off the fraction, and 1499.9999 would become 1499. The
// duration is NULL while ended_at is.
constexpr const char* kEntryColumns =
    "b.id, b.uuid, b.started_at, b.ended_at, b.station, b.program_version, b.operator, b.os_user, "
    "b.model, b.firmware, b.firmware_size, b.firmware_sha256, b.params_flashed, b.params_sha256, "
    "b.chip_id, b.serial, b.encoded_id, b.outcome, b.failure_step, b.failure_code, "
    "b.failure_reason, b.read_back, b.next_serial, b.serial_used, b.lane, b.probe, "
    "(SELECT count(*) FROM attempts a WHERE a.burn_uuid = b.uuid), "
    "CASE WHEN b.ended_at IS NULL THEN NULL ELSE "
    "CAST(round((julianday(b.ended_at) - julianday(b.started_at)) * 86400000.0) AS INTEGER) END";

// Turns the current row of a SELECT over kEntryColumns into an entry; Step must just have returned
// SQLITE_ROW.
BurnEntry ReadEntry(const Statement& s) {
  BurnEntry e;
  BurnRow& r = e.row;
  e.id = s.Int(0);
  r.uuid = s.Text(1);
  r.startedAt = s.Text(2);
  // A burn without an end has NULL here and comes out as an empty string, the same form that
  // BindCompletion and InsertBurn turn back into NULL.
  r.endedAt = s.Text(3);
  r.station = s.Text(4);
  r.programVersion = s.Text(5);
  r.operatorName = s.Text(6);
  r.osUser = s.Text(7);
  r.model = s.Text(8);
  r.firmware = s.Text(9);
  r.firmwareSize = s.Int(10);
  r.firmwareSha256 = s.Text(11);
  r.paramsFlashed = s.Int(12) != 0;
  r.paramsSha256 = s.Text(13);
  r.chipId = s.Text(14);
  r.serial = static_cast<int>(s.Int(15));
  r.encodedId = s.Text(16);
  // A text this program does not know (written by a newer one) must not pass for success.
  r.outcome = ParseOutcome(s.Text(17)).value_or(Outcome::Interrupted);
  r.failureStep = s.Text(18);
  r.failureCode = s.Text(19);
  r.failureReason = s.Text(20);
  r.readBack = s.Text(21);
  // Left empty for NULL, since Int would give 0 and that would look like a recorded serial.
  if (!s.IsNull(22)) r.nextSerial = static_cast<int>(s.Int(22));
  r.serialUsed = s.Int(23) != 0;
  r.lane = static_cast<int>(s.Int(24));
  r.probe = s.OptText(25);
  e.attempts = static_cast<int>(s.Int(26));
  // Stays empty for a burn with no end time, for instance one that was cut off, so that it does
  // not pass for one that took 0 ms.
  if (!s.IsNull(27)) e.durationMs = s.Int(27);
  return e;
}


class SqliteRecord final : public Record {
 public:
  // Takes over the open connection, which the destructor closes; the caller must not close it
  // after this. Every Statement made on it is local to a method and so is finalized before that.
  SqliteRecord(sqlite3* db, std::string path) : Record(std::move(path)), m_db(db) {}
  ~SqliteRecord() override { sqlite3_close(m_db); }

  [[nodiscard]] bool shared() const override { return false; }
  Status BeginBurn(const BurnRow& row) override;
  Status AddAttempt(const std::string& uuid, const AttemptRow& attempt) override;
  Status NoteIdentity(const std::string& uuid, const std::string& chipId, int serial, const std::string& encodedId) override;
  Status MarkSerialUsed(const std::string& uuid) override;
  Status FinishBurn(const BurnRow& row) override;
  Result<int> MarkInterrupted(const std::string& station) override;
  Result<PutResult> PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) override;
  Result<int> ReserveNextSerial(const SerialHolder& holder, int lowest) override;
  Status ReserveSerial(int serial, const SerialHolder& holder) override;
  Status CommitSerial(int serial, const SerialHolder& holder) override;
  Status ReleaseSerial(int serial, const SerialHolder& holder) override;
  Result<int> ReleaseStationSerials(const std::string& station) override;
  Result<int> NextFreeSerial(int lowest) override;
  Result<std::optional<int>> HighestUsedSerial() override;
  Result<std::optional<int>> HighestBoundSerial() override;
  Result<std::optional<UsedSerial>> SerialBinding(int serial) override;
  Result<std::optional<UsedSerial>> SerialUse(int serial) override;
  Result<std::optional<ChipBurn>> LastBurnOfChip(const std::string& chipId) override;
  Result<std::vector<BurnEntry>> Query(const QueryFilter& filter) override;
  Result<std::vector<AttemptRow>> Attempts(const std::string& uuid) override;
  Status AddLabel(const LabelRow& label) override;
  Result<std::vector<LabelRow>> Labels(const std::string& uuid) override;
  Result<CheckReport> Check() override;
  Result<DayCounts> TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) override;

 private:
  // The next free serial, read inside a transaction that holds the write lock; 0 and an error
  // text when it cannot be read.
  std::pair<int, std::string> NextFree(int lowest);
  std::string InsertBurn(const BurnRow& row, bool asGiven);
  // With ifNew, an attempt that clashes with a uniqueness rule of the table is skipped without an
  // error; without it, the clash fails the call.
  std::string InsertAttempt(const std::string& uuid, const AttemptRow& attempt, bool ifNew);

  sqlite3* m_db = nullptr;
};

// Completes a burn's row from what the station knows at its end; the uuid is the last parameter,
// so a caller may narrow the WHERE clause.
constexpr const char* kCompleteBurn =
    "UPDATE burns SET ended_at=?, program_version=?, operator=?, os_user=?, model=?, "
    "firmware=?, firmware_size=?, firmware_sha256=?, params_flashed=?, params_sha256=?, "
    "chip_id=?, serial=?, encoded_id=?, outcome=?, failure_step=?, failure_code=?, "
    "failure_reason=?, read_back=?, next_serial=?, serial_used=max(serial_used, ?), "
    "lane=?, probe=? WHERE uuid=?";

// The numbers follow the placeholders of kCompleteBurn: 1 to 22 are the SET list in order, 23 is
// the uuid. A column added to the list shifts all that come after it. started_at and station are
// not in the list, so they keep what the insert wrote. serial_used is merged by max: a stored 1
// stays 1 even when the row passed in says 0.
void BindCompletion(Statement& s, const BurnRow& row) {
  if (row.endedAt.empty()) s.BindNull(1);
  else s.Bind(1, row.endedAt);
  s.Bind(2, row.programVersion).Bind(3, row.operatorName).Bind(4, row.osUser);
  s.Bind(5, row.model).Bind(6, row.firmware).Bind(7, row.firmwareSize).Bind(8, row.firmwareSha256);
  s.Bind(9, row.paramsFlashed).Bind(10, row.paramsSha256).Bind(11, row.chipId).Bind(12, row.serial);
  s.Bind(13, row.encodedId).Bind(14, OutcomeText(row.outcome)).Bind(15, row.failureStep);
  s.Bind(16, row.failureCode).Bind(17, row.failureReason).Bind(18, row.readBack);
  s.Bind(19, row.nextSerial).Bind(20, row.serialUsed).Bind(21, row.lane).Bind(22, row.probe);
  s.Bind(23, row.uuid);
}

// The record file is made here, not by SQLite: SQLite would follow a link left in its place
// (out of a shared folder) and make the file 0644 whatever the umask allows, so that the next
// operator of the group could not write it. Its -wal and -shm take the file's mode; a link in
// their place is refused too.
std::string CreateWithoutFollowing(const std::string& path) {
  for (const char* companion : {"-wal", "-shm"}) {
    struct stat st {};
    // lstat looks at the link itself and not at its target, so a link that points nowhere is found
    // too. A companion file that does not exist yet is the normal case and passes.
    if (::lstat((path + companion).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return path + companion + " is a symbolic link";
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // This is the code open gives under O_NOFOLLOW when the last part of the path is a link.
  if (errno == ELOOP) return "is a symbolic link";
  // A file this account may only read is opened by SQLite all the same, read-only: it says so.
  if (errno == EACCES || errno == EROFS) return {};
  return std::strerror(errno);
}

}  // namespace

// Opens the connection, proves that the file can be read and its schema fits, and only then
// switches the journal, sets the connection up and migrates. The order matters: a file that is
// damaged or has a newer schema is turned away before the journal mode or any table is changed.
// Each failure path closes the connection; on success it passes to the SqliteRecord.
Result<std::unique_ptr<Record>> Open(const std::string& path, const OpenOptions& options) {
  Result<std::unique_ptr<Record>> result;
  sqlite3* db = nullptr;
  const int flags = options.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // A read-only open must not create anything, so a missing file is left for SQLite to report.
  if (!options.readOnly) {
    if (std::string why = CreateWithoutFollowing(path); !why.empty()) {
      result.error = "record " + path + ": " + why;
      return result;
    }
  }
  // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so two threads must not
  // use it at the same time. Opening does not read the file's content yet; the first SELECT below
  // does.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // The message is built before the close because its text belongs to the connection. SQLite
  // usually hands back a connection even when opening fails, and it has to be closed as well;
  // closing null does nothing.
  const auto fail = [&](std::string_view what) {
    result.error = Describe(path, what, db);
    sqlite3_close(db);
    return std::move(result);
  };
  if (rc != SQLITE_OK) return fail("cannot open");
  sqlite3_extended_result_codes(db, 1);
  // Set before the first statement, so that the schema check already waits for another station's
  // lock instead of failing at once.
  sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));

  // Read the schema before anything may write: a file that is not a database, or one whose
  // first page is damaged, fails here and is left exactly as it was.
  if (Exec(db, "SELECT count(*) FROM sqlite_schema") != SQLITE_OK) return fail("not a readable record");
  const auto version = ReadUserVersion(db);
  if (!version.ok()) return fail("cannot read the schema version");
  // Checked for readers and writers alike: this program cannot know what a later schema's columns
  // mean.
  if (version.value > kSchemaVersion) {
    result.error = "record " + path + ": schema version " + std::to_string(version.value) +
                   " is newer than this program's (" + std::to_string(kSchemaVersion) + ")";
    sqlite3_close(db);
    return result;
  }

  if (options.readOnly) {
    // A read-only connection cannot migrate, and the queries here name columns of the current
    // schema, so an older file is refused instead of failing in the middle of a query.
    if (version.value != kSchemaVersion) {
      result.error = "record " + path + ": schema version " + std::to_string(version.value) +
                     " is older than this program's (" + std::to_string(kSchemaVersion) +
                     "); a station that opens it for writing brings it up to date";
      sqlite3_close(db);
      return result;
    }
  } else {
    // SQLite falls back to reading a file it may not write; the station must not start a burn
    // that it cannot record.
    if (sqlite3_db_readonly(db, "main") == 1) {
      result.error = "record " + path + ": the file is read-only";
      sqlite3_close(db);
      return result;
    }
    // SQLite cannot enter WAL mode inside a transaction, so this has to come before Migrate opens
    // one.
    if (const auto error = SetWalJournal(db, options.busyTimeout); !error.empty()) {
      result.error = "record " + path + ": " + error;
      sqlite3_close(db);
      return result;
    }
  }
  // A negative cache_size is a size in KiB; a positive one would be a number of pages.
  const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(kSqlitePageCacheKiB);
  if (Exec(db, "PRAGMA synchronous=FULL") != SQLITE_OK || Exec(db, "PRAGMA foreign_keys=ON") != SQLITE_OK ||
      Exec(db, cacheSize.c_str()) != SQLITE_OK) {
    return fail("cannot set up the connection");
  }
  // This version was read without a lock and only decides whether to try; Migrate reads it again
  // under the exclusive lock.
  if (!options.readOnly && version.value < kSchemaVersion) {
    if (const auto error = Migrate(db); !error.empty()) {
      result.error = "record " + path + ": " + error;
      sqlite3_close(db);
      return result;
    }
  }
  result.value = std::make_unique<SqliteRecord>(db, path);
  return result;
}

// Adds the burn's row; the caller must hold the write transaction. With asGiven the row's end,
// outcome, failure and serial use are stored as they are, for a burn known from start to finish.
// Without it those fields are ignored and the row starts as "in-progress", whatever the caller
// left in them.
std::string SqliteRecord::InsertBurn(const BurnRow& row, bool asGiven) {
  Statement s(m_db,
              "INSERT INTO burns(uuid, started_at, ended_at, station, program_version, operator, "
              "os_user, model, firmware, firmware_size, firmware_sha256, params_flashed, "
              "params_sha256, chip_id, serial, encoded_id, outcome, failure_step, failure_code, "
              "failure_reason, read_back, next_serial, serial_used, lane, probe) "
              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // Parameters 3 and 17 to 23 are left out here; both branches below must bind all of them, as an
  // unbound parameter would be stored as NULL.
  s.Bind(1, row.uuid).Bind(2, row.startedAt).Bind(4, row.station).Bind(5, row.programVersion);
  s.Bind(6, row.operatorName).Bind(7, row.osUser).Bind(8, row.model).Bind(9, row.firmware);
  s.Bind(10, row.firmwareSize).Bind(11, row.firmwareSha256).Bind(12, row.paramsFlashed);
  s.Bind(13, row.paramsSha256).Bind(14, row.chipId).Bind(15, row.serial).Bind(16, row.encodedId);
  s.Bind(24, row.lane).Bind(25, row.probe);
  if (asGiven) {
    if (row.endedAt.empty()) s.BindNull(3);
    else s.Bind(3, row.endedAt);
    s.Bind(17, OutcomeText(row.outcome)).Bind(18, row.failureStep).Bind(19, row.failureCode);
    s.Bind(20, row.failureReason).Bind(21, row.readBack).Bind(22, row.nextSerial).Bind(23, row.serialUsed);
  } else {
    // FinishBurn, MarkInterrupted and PutBurn recognize an open burn by exactly this text.
    s.BindNull(3).Bind(17, "in-progress").Bind(18, "").Bind(19, "").Bind(20, "").Bind(21, "");
    s.BindNull(22).Bind(23, false);
  }
  return s.Step() == SQLITE_DONE ? "" : Describe(path(), "cannot begin burn " + row.uuid, m_db);
}

std::string SqliteRecord::InsertAttempt(const std::string& uuid, const AttemptRow& attempt, bool ifNew) {
  const std::string what = "cannot add an attempt to burn " + uuid;
  Statement s(m_db, std::string(ifNew ? "INSERT OR IGNORE" : "INSERT") +
                        " INTO attempts(burn_uuid, image, attempt, started_at, duration_ms, result, "
                        "error_line) VALUES(?,?,?,?,?,?,?)");
  s.Bind(1, uuid).Bind(2, attempt.image).Bind(3, attempt.attempt).Bind(4, attempt.startedAt);
  s.Bind(5, attempt.durationMs).Bind(6, attempt.result).Bind(7, attempt.errorLine);
  return s.Step() == SQLITE_DONE ? "" : Describe(path(), what, m_db);
}

Status SqliteRecord::BeginBurn(const BurnRow& row) {
  // Every later call finds the burn by its uuid, so a row without one could not be told from
  // another.
  if (row.uuid.empty()) return {"record " + path() + ": a burn needs a uuid"};
  return InWriteTransaction(m_db, path(), "cannot begin burn " + row.uuid,
                            [&]() -> std::string { return InsertBurn(row, false); });
}

// Writes a whole burn so that repeating the call does no harm. With no row for the uuid it is
// inserted (Added); with one still in progress it is completed (Completed); with one that has
// ended nothing is touched, the attempts included (Unchanged). The lookup and the writes share one
// transaction, so the case cannot change between them.
Result<PutResult> SqliteRecord::PutBurn(const BurnRow& row, const std::vector<AttemptRow>& attempts) {
  if (row.uuid.empty()) return {PutResult::Unchanged, "record " + path() + ": a burn needs a uuid"};
  const std::string what = "cannot write burn " + row.uuid;
  Result<PutResult> result;
  const auto status = InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement found(m_db, "SELECT outcome FROM burns WHERE uuid = ?");
    found.Bind(1, row.uuid);
    const int rc = found.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Describe(path(), what, m_db);
    if (rc == SQLITE_ROW && found.Text(0) != "in-progress") {
      result.value = PutResult::Unchanged;
      return "";
    }
    if (rc == SQLITE_DONE) {
      result.value = PutResult::Added;
      if (auto error = InsertBurn(row, true); !error.empty()) return error;
    } else {
      result.value = PutResult::Completed;
      Statement s(m_db, kCompleteBurn);
      // kCompleteBurn has no outcome condition here; the lookup above has already shown, under the
      // same write lock, that the burn is in progress.
      BindCompletion(s, row);
      if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    }
    for (const AttemptRow& a : attempts) {
      // A burn that was in progress may have some of its attempts stored already, so those that
      // are there are skipped.
      if (auto error = InsertAttempt(row.uuid, a, true); !error.empty()) return error;
    }
    return "";
  });
  // result.value may already say Added or Completed when a later step or the COMMIT fails;
  // everything was rolled back, so Unchanged is returned in its place.
  if (!status.ok()) return {PutResult::Unchanged, status.error};
  return result;
}

// One more than the highest serial bound by a burn or held in a reservation, but at least lowest.
// With 100041 bound and 100043 reserved the answer is 100044: the gap at 100042 is not filled.
// With both sources empty, 0 + 1 gives 1 and lowest decides.
std::pair<int, std::string> SqliteRecord::NextFree(int lowest) {
  // Both sides walk an index from the top.
  Statement s(m_db,
              "SELECT max(coalesce((" + std::string(HighestBoundSerialQuery()) + "), 0), "
              "coalesce((SELECT max(serial) FROM serial_reservations), 0))");
  if (s.Step() != SQLITE_ROW) return {0, Describe(path(), "cannot read the highest serial", m_db)};
  return {std::max(static_cast<int>(s.Int(0)) + 1, lowest), ""};
}

// Reads without a write transaction and reserves nothing, so another station may take the number
// right after; a caller that needs to own a serial uses ReserveNextSerial.
Result<int> SqliteRecord::NextFreeSerial(int lowest) {
  auto [next, error] = NextFree(lowest);
  return {next, error};
}

// Finds the number and stores the reservation under one write lock. Two stations asking at once
// are served one after the other, and the second already sees the first one's row. The row starts
// with used = 0 and stays until it is released, or for good once CommitSerial has marked it.
Result<int> SqliteRecord::ReserveNextSerial(const SerialHolder& holder, int lowest) {
  Result<int> result;
  const auto status = InWriteTransaction(m_db, path(), "cannot reserve a serial", [&]() -> std::string {
    auto [next, error] = NextFree(lowest);
    if (!error.empty()) return error;
    Statement s(m_db, "INSERT INTO serial_reservations(serial, station, lane, reserved_at, used) VALUES(?,?,?,?,0)");
    s.Bind(1, next).Bind(2, holder.station).Bind(3, holder.lane);
    s.Bind(4, FormatLocalTime(std::chrono::system_clock::now()));
    if (s.Step() != SQLITE_DONE) return Describe(path(), "cannot reserve serial " + std::to_string(next), m_db);
    result.value = next;
    return "";
  });
  // The serial was set inside the body, before COMMIT; if the commit failed it is not reserved and
  // must not be handed out.
  if (!status.ok()) return {0, status.error};
  return result;
}

// Reserves one given serial. Asking again for a serial that the same station and lane already hold
// succeeds and changes nothing, so a retry is fine; one held by another station or lane is an
// error that names the holder.
Status SqliteRecord::ReserveSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot reserve serial " + std::to_string(serial);
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement held(m_db, "SELECT station, lane FROM serial_reservations WHERE serial = ?");
    held.Bind(1, serial);
    const int rc = held.Step();
    if (rc == SQLITE_ROW) {
      if (held.Text(0) == holder.station && held.Int(1) == holder.lane) return "";
      return "record " + path() + ": " + what + ": reserved by " + held.Text(0) + " lane " + std::to_string(held.Int(1));
    }
    if (rc != SQLITE_DONE) return Describe(path(), what, m_db);
    Statement s(m_db, "INSERT INTO serial_reservations(serial, station, lane, reserved_at, used) VALUES(?,?,?,?,0)");
    s.Bind(1, serial).Bind(2, holder.station).Bind(3, holder.lane);
    s.Bind(4, FormatLocalTime(std::chrono::system_clock::now()));
    return s.Step() == SQLITE_DONE ? "" : Describe(path(), what, m_db);
  });
}

// Marks a reservation as used for good: ReleaseSerial and ReleaseStationSerials delete rows with
// used = 0 and so pass it by. SQLite counts the rows matched, even if the value was 1 before, so a
// second commit by the same holder succeeds too.
Status SqliteRecord::CommitSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot commit serial " + std::to_string(serial);
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement s(m_db, "UPDATE serial_reservations SET used = 1 WHERE serial = ? AND station = ? AND lane = ?");
    s.Bind(1, serial).Bind(2, holder.station).Bind(3, holder.lane);
    if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    // No row matched, so the serial is not reserved or is held by another station or lane.
    if (sqlite3_changes(m_db) != 1) return "record " + path() + ": " + what + ": not reserved by this holder";
    return "";
  });
}

// Gives an unused serial back. One that is already used, is held by someone else or has no
// reservation matches no row, and that counts as success. If it was the highest number known,
// NextFree offers it again; a lower one stays a gap.
Status SqliteRecord::ReleaseSerial(int serial, const SerialHolder& holder) {
  const std::string what = "cannot release serial " + std::to_string(serial);
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement s(m_db, "DELETE FROM serial_reservations WHERE serial = ? AND station = ? AND lane = ? AND used = 0");
    s.Bind(1, serial).Bind(2, holder.station).Bind(3, holder.lane);
    return s.Step() == SQLITE_DONE ? "" : Describe(path(), what, m_db);
  });
}

// Drops the unused reservations of all the station's lanes at once, so it must not run while one
// of its lanes still counts on a reservation it has yet to commit. The result is the number
// dropped.
Result<int> SqliteRecord::ReleaseStationSerials(const std::string& station) {
  Result<int> result;
  const std::string what = "cannot release the station's serials";
  const auto status = InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement s(m_db, "DELETE FROM serial_reservations WHERE station = ? AND used = 0");
    s.Bind(1, station);
    if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    // sqlite3_changes tells of the latest write on the connection, so it is read before anything
    // else is written.
    result.value = sqlite3_changes(m_db);
    return "";
  });
  if (!status.ok()) return {0, status.error};
  return result;
}

// An attempt that clashes with a stored one is an error here, unlike in PutBurn, where it is
// skipped.
Status SqliteRecord::AddAttempt(const std::string& uuid, const AttemptRow& attempt) {
  return InWriteTransaction(m_db, path(), "cannot add an attempt to burn " + uuid,
                            [&]() -> std::string { return InsertAttempt(uuid, attempt, false); });
}

Status SqliteRecord::NoteIdentity(const std::string& uuid, const std::string& chipId, int serial, const std::string& encodedId) {
  const std::string what = "cannot note the identity of burn " + uuid;
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement s(m_db, NoteIdentityStatement());
    // Bound by position, so the shared statement must take the chip ID, serial, encoded ID and
    // uuid in this order.
    s.Bind(1, chipId).Bind(2, serial).Bind(3, encodedId).Bind(4, uuid);
    if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    if (sqlite3_changes(m_db) != 1) return "record " + path() + ": " + what + ": no such burn in progress";
    return "";
  });
}

// Sets the flag whatever the burn's outcome is, and repeating it succeeds since the row still
// matches. From then on kCompleteBurn cannot clear it, and HighestUsedSerial, SerialUse and
// LastBurnOfChip take the burn into account.
Status SqliteRecord::MarkSerialUsed(const std::string& uuid) {
  const std::string what = "cannot mark the serial of burn " + uuid + " used";
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement s(m_db, "UPDATE burns SET serial_used = 1 WHERE uuid = ?");
    s.Bind(1, uuid);
    if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    if (sqlite3_changes(m_db) != 1) return "record " + path() + ": " + what + ": no such burn";
    return "";
  });
}

// Completes a burn that BeginBurn opened. An outcome of InProgress is refused up front, because
// the row would stay open and could be finished a second time.
Status SqliteRecord::FinishBurn(const BurnRow& row) {
  const std::string what = "cannot finish burn " + row.uuid;
  if (row.outcome == Outcome::InProgress) {
    return {"record " + path() + ": " + what + ": a finished burn needs an outcome"};
  }
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    // The added condition is a literal, so the parameter numbers of BindCompletion stay valid. It
    // lets a burn end once: one already marked interrupted, say, is not overwritten.
    Statement s(m_db, std::string(kCompleteBurn) + " AND outcome='in-progress'");
    BindCompletion(s, row);
    if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    if (sqlite3_changes(m_db) == 1) return "";
    // The update matched nothing for one of two reasons; this lookup tells a burn that has ended
    // from one that was not there, still under the write lock.
    Statement exists(m_db, "SELECT outcome FROM burns WHERE uuid = ?");
    exists.Bind(1, row.uuid);
    if (exists.Step() == SQLITE_ROW) {
      return "record " + path() + ": " + what + ": it has already ended (" + exists.Text(0) + ")";
    }
    return "record " + path() + ": " + what + ": no such burn";
  });
}

// Closes the burns a station left open. It covers all its lanes and cannot tell a leftover from a
// burn under way, so it has to run before the station starts new ones.
Result<int> SqliteRecord::MarkInterrupted(const std::string& station) {
  Result<int> result;
  const auto status = InWriteTransaction(m_db, path(), "cannot mark interrupted burns", [&]() -> std::string {
    // Only the outcome changes: ended_at stays NULL, as the true end is unknown, and such a burn
    // shows no duration.
    Statement s(m_db, "UPDATE burns SET outcome='interrupted' WHERE station=? AND outcome='in-progress'");
    s.Bind(1, station);
    if (s.Step() != SQLITE_DONE) return Describe(path(), "cannot mark interrupted burns", m_db);
    result.value = sqlite3_changes(m_db);
    return "";
  });
  if (!status.ok()) return {0, status.error};
  return result;
}

Result<std::optional<int>> SqliteRecord::HighestUsedSerial() {
  // Walks the serial index from the top; the highest serials are nearly always used ones.
  Statement s(m_db, "SELECT serial FROM burns WHERE serial_used = 1 ORDER BY serial DESC LIMIT 1");
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return {static_cast<int>(s.Int(0)), ""};
  // No value and no error means that no such serial exists; a failed read has no value either, but
  // carries an error text. The other lookups below keep the same difference.
  if (rc == SQLITE_DONE) return {};
  return {std::nullopt, Describe(path(), "cannot read the highest used serial", m_db)};
}

Result<std::optional<int>> SqliteRecord::HighestBoundSerial() {
  Statement s(m_db, HighestBoundSerialQuery());
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return {static_cast<int>(s.Int(0)), ""};
  if (rc == SQLITE_DONE) return {};
  return {std::nullopt, Describe(path(), "cannot read the highest bound serial", m_db)};
}

Result<std::optional<UsedSerial>> SqliteRecord::SerialBinding(int serial) {
  Statement s(m_db, SerialBindingQuery());
  s.Bind(1, serial);
  const int rc = s.Step();
  // The shared query must give the chip ID, start time and uuid in this order, the same one that
  // SerialUse selects.
  if (rc == SQLITE_ROW) return {UsedSerial{s.Text(0), s.Text(1), s.Text(2)}, ""};
  if (rc == SQLITE_DONE) return {};
  return {std::nullopt, Describe(path(), "cannot read the binding of serial " + std::to_string(serial), m_db)};
}

// Counts burns whose serial was marked used; where several carry the serial, the one added last is
// returned.
Result<std::optional<UsedSerial>> SqliteRecord::SerialUse(int serial) {
  Statement s(m_db,
              "SELECT chip_id, started_at, uuid FROM burns WHERE serial = ? AND serial_used = 1 "
              "ORDER BY id DESC LIMIT 1");
  s.Bind(1, serial);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return {UsedSerial{s.Text(0), s.Text(1), s.Text(2)}, ""};
  if (rc == SQLITE_DONE) return {};
  return {std::nullopt, Describe(path(), "cannot read the use of serial " + std::to_string(serial), m_db)};
}

Result<std::optional<ChipBurn>> SqliteRecord::LastBurnOfChip(const std::string& chipId) {
  Statement s(m_db,
              "SELECT started_at, serial FROM burns WHERE chip_id = ? AND serial_used = 1 "
              "ORDER BY id DESC LIMIT 1");
  s.Bind(1, chipId);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) return {ChipBurn{s.Text(0), static_cast<int>(s.Int(1))}, ""};
  if (rc == SQLITE_DONE) return {};
  return {std::nullopt, Describe(path(), "cannot read the burns of chip " + chipId, m_db)};
}

// Builds the SQL from the filters that are set and then binds their values. Values go in as
// parameters and never into the text. The two runs of ifs must test the same filters in the same
// order: with serial and lane set, serial is parameter 1, lane is 2 and the limit is 3.
Result<std::vector<BurnEntry>> SqliteRecord::Query(const QueryFilter& filter) {
  // WHERE 1 is true for every row, so each filter can simply add its own AND.
  std::string sql = std::string("SELECT ") + kEntryColumns + " FROM burns b WHERE 1";
  if (filter.serial) sql += " AND b.serial = ?";
  if (filter.chipId) sql += " AND b.chip_id = ?";
  if (filter.since) sql += " AND b.started_at >= ?";
  if (filter.station) sql += " AND b.station = ?";
  if (filter.lane) sql += " AND b.lane = ?";
  if (!filter.outcomes.empty()) {
    // One mark for each outcome: three outcomes give "IN (?, ?, ?)". An empty list adds no
    // condition, as it means any outcome.
    sql += " AND b.outcome IN (?";
    for (std::size_t k = 1; k < filter.outcomes.size(); ++k) sql += ", ?";
    sql += ")";
  }
  // Pages through the list: since the newest come first, passing the id of the last entry received
  // gives the next older page.
  if (filter.beforeId) sql += " AND b.id < ?";
  sql += " ORDER BY b.id DESC LIMIT ?";

  Statement s(m_db, sql);
  int i = 1;
  if (filter.serial) s.Bind(i++, *filter.serial);
  if (filter.chipId) s.Bind(i++, *filter.chipId);
  if (filter.since) s.Bind(i++, *filter.since);
  if (filter.station) s.Bind(i++, *filter.station);
  if (filter.lane) s.Bind(i++, *filter.lane);
  for (const Outcome outcome : filter.outcomes) s.Bind(i++, std::string(OutcomeText(outcome)));
  if (filter.beforeId) s.Bind(i++, *filter.beforeId);
  // SQLite takes a negative LIMIT as no limit at all; 0 makes such a request return nothing.
  s.Bind(i, filter.limit < 0 ? 0 : filter.limit);

  Result<std::vector<BurnEntry>> result;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) result.value.push_back(ReadEntry(s));
  // Rows read before the failure are dropped, so a list cut short cannot pass for a complete one.
  if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot read burns", m_db)};
  return result;
}

// The attempts in the order they were stored. A uuid with none, or one that is unknown, gives an
// empty list and no error.
Result<std::vector<AttemptRow>> SqliteRecord::Attempts(const std::string& uuid) {
  Statement s(m_db,
              "SELECT image, attempt, started_at, duration_ms, result, error_line FROM attempts "
              "WHERE burn_uuid = ? ORDER BY id");
  s.Bind(1, uuid);
  Result<std::vector<AttemptRow>> result;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    AttemptRow a;
    a.image = s.Text(0);
    a.attempt = static_cast<int>(s.Int(1));
    a.startedAt = s.Text(2);
    a.durationMs = s.Int(3);
    a.result = s.Text(4);
    a.errorLine = s.Text(5);
    result.value.push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot read the attempts of burn " + uuid, m_db)};
  return result;
}

Status SqliteRecord::AddLabel(const LabelRow& l) {
  const std::string what = "cannot add a label to burn " + l.burnUuid;
  return InWriteTransaction(m_db, path(), what, [&]() -> std::string {
    Statement s(m_db,
                "INSERT INTO labels(burn_uuid, printed_at, element_string, printed, printer, reason, reprint) "
                "VALUES(?,?,?,?,?,?,?)");
    s.Bind(1, l.burnUuid).Bind(2, l.printedAt).Bind(3, l.elementString).Bind(4, l.printed);
    s.Bind(5, l.printer).Bind(6, l.reason).Bind(7, l.reprint);
    if (s.Step() != SQLITE_DONE) return Describe(path(), what, m_db);
    return "";
  });
}

Result<std::vector<LabelRow>> SqliteRecord::Labels(const std::string& uuid) {
  Statement s(m_db,
              "SELECT printed_at, element_string, printed, printer, reason, reprint FROM labels "
              "WHERE burn_uuid = ? ORDER BY id");
  s.Bind(1, uuid);
  Result<std::vector<LabelRow>> result;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    LabelRow l;
    // Filled from the argument, since the query does not select the column.
    l.burnUuid = uuid;
    l.printedAt = s.Text(0);
    l.elementString = s.Text(1);
    l.printed = s.Int(2) != 0;
    l.printer = s.Text(3);
    l.reason = s.Text(4);
    l.reprint = s.Int(5) != 0;
    result.value.push_back(std::move(l));
  }
  if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot read the labels of burn " + uuid, m_db)};
  return result;
}

// Runs six reads one after the other and gathers what they find; the first that fails ends the
// check with an error and an empty report.
Result<CheckReport> SqliteRecord::Check() {
  Result<CheckReport> result;
  // Undoes group_concat, whose separator is a comma: "A,B" gives "A" and "B". The piece after the
  // last comma is added behind the loop, so a text without a comma gives one element.
  const auto split = [](const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
      out.push_back(list.substr(start, comma - start));
    }
    out.push_back(list.substr(start));
    return out;
  };
  {
    // Finds serials bound to more than one chip. A chip burned twice with the same serial counts
    // once under DISTINCT and is not listed; two chips sharing it are. Rows without a chip ID are
    // left out, as they cannot show a conflict.
    Statement s(m_db,
                "SELECT serial, group_concat(DISTINCT chip_id) FROM burns "
                "WHERE (serial_used = 1 OR encoded_id <> '') AND chip_id <> '' GROUP BY serial HAVING count(DISTINCT chip_id) > 1 ORDER BY serial");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      result.value.serials.push_back({static_cast<int>(s.Int(0)), split(s.Text(1))});
    }
    if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot check serials", m_db)};
  }
  {
    // Here just verified burns count, so an encoded ID issued to a unit that failed and then to
    // another chip is not a conflict.
    Statement s(m_db,
                "SELECT encoded_id, group_concat(DISTINCT chip_id) FROM burns "
                "WHERE outcome = 'verified' AND encoded_id <> '' "
                "GROUP BY encoded_id HAVING count(DISTINCT chip_id) > 1 ORDER BY encoded_id");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      result.value.encodedIds.push_back({s.Text(0), split(s.Text(1))});
    }
    if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot check encoded IDs", m_db)};
  }
  {
    Statement s(m_db, std::string("SELECT ") + kEntryColumns +
                          " FROM burns b WHERE b.outcome = 'interrupted' ORDER BY b.id DESC");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) result.value.interrupted.push_back(ReadEntry(s));
    if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot list interrupted burns", m_db)};
  }
  {
    // Derived from what every row holds already: encoded ID issued, serial not used, failed.
    Statement s(m_db, SkippedSerialsQuery());
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) result.value.skippedSerials.push_back(static_cast<int>(s.Int(0)));
    if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot list skipped serials", m_db)};
  }
  {
    // Each row adds one chip and number to the report through AddReworked.
    Statement s(m_db, ReworkedChipsQuery());
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) AddReworked(result.value.reworkedChips, s.Text(0), static_cast<int>(s.Int(1)));
    if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot list reworked chips", m_db)};
  }
  {
    Statement s(m_db, std::string("SELECT ") + kEntryColumns +
                          " FROM burns b WHERE b.outcome = 'in-progress' ORDER BY b.id DESC");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) result.value.inProgress.push_back(ReadEntry(s));
    if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot list burns in progress", m_db)};
  }
  return result;
}

// Counts the burns this station started on the local date of now, across all its lanes.
Result<DayCounts> SqliteRecord::TodayCounts(const std::string& station, std::chrono::system_clock::time_point now) {
  // started_at is local time, so its first ten characters are the station's local date.
  Statement s(m_db,
              "SELECT outcome, count(*) FROM burns WHERE station = ? AND started_at >= ? "
              "AND started_at < ? GROUP BY outcome");
  const std::string today = LocalDate(now);
  // The times are compared as text. today by itself sorts before any longer text that starts with
  // it, and 0x7F is above every printable ASCII character, so the range holds exactly the texts
  // that begin with that date, whatever time of day follows.
  s.Bind(1, station).Bind(2, today).Bind(3, today + "\x7f");
  Result<DayCounts> result;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    const int n = static_cast<int>(s.Int(1));
    // Several outcomes can fall into the same counter, hence the adding. A text that this program
    // does not know is taken as Interrupted and so lands in failed, as it does not count as a
    // success.
    switch (ParseOutcome(s.Text(0)).value_or(Outcome::Interrupted)) {
      case Outcome::Verified: result.value.verified += n; break;
      case Outcome::NotVerified: result.value.notVerified += n; break;
      // A burn still under way is in none of the three counts, so their sum may be less than the
      // number of burns started today.
      case Outcome::InProgress: break;
      default: result.value.failed += n; break;
    }
  }
  if (rc != SQLITE_DONE) return {{}, Describe(path(), "cannot count today's burns", m_db)};
  return result;
}

}  // namespace pelmo::record
