// The SQLite dialect of the record: one file per station or folder, through SQLite's C API.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt.h"
#include "record/database.h"
#include "record/record.h"
#include "record/store.h"

namespace pelmo::record {
namespace {

// How long a wait for a lock goes on once the station is told to end: its burn's rows still
// reach the file, and the station ends within 2 s.
constexpr std::chrono::milliseconds kBusyWhenEnding{1000};

const DialectSql kSqliteSql = {
    Dialect::Sqlite,
    "max",
    // julianday reads the offset and gives NULL for a text that is no time.
    "CAST(round((julianday(%s) - 2440587.5) * 86400000.0) AS INTEGER)",
    "group_concat(DISTINCT %s)",
    "",
    "",
    "((julianday(%s.ended_at) - julianday(%s.started_at)) * 86400.0)",
    " LIMIT -1",
};

// A prepared statement, finalized with the object.
class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql) : m_db(db) {
    m_rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    if (m_rc != SQLITE_OK) {
      m_error = sqlite3_errmsg(db);
      return;
    }
    for (int i = 0; i < sqlite3_column_count(m_stmt); ++i) m_columns.emplace_back(sqlite3_column_name(m_stmt, i));
  }
  ~SqliteStatement() override { sqlite3_finalize(m_stmt); }

  Statement& Bind(std::string_view name, std::string_view text) override {
    if (const int i = Parameter(name)) {
      Keep(sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    return *this;
  }
  Statement& Bind(std::string_view name, std::int64_t value) override {
    if (const int i = Parameter(name)) Keep(sqlite3_bind_int64(m_stmt, i, value));
    return *this;
  }
  Statement& BindNull(std::string_view name) override {
    if (const int i = Parameter(name)) Keep(sqlite3_bind_null(m_stmt, i));
    return *this;
  }

  Step Next() override {
    if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW) return Step::Error;
    m_rc = sqlite3_step(m_stmt);
    if (m_rc == SQLITE_ROW) return Step::Row;
    if (m_rc == SQLITE_DONE) {
      m_changes = sqlite3_changes(m_db);
      return Step::Done;
    }
    m_error = sqlite3_errmsg(m_db);
    return Step::Error;
  }
  [[nodiscard]] int Changes() const override { return m_changes; }
  [[nodiscard]] std::string Error() const override { return m_error; }

  [[nodiscard]] bool IsNull(std::string_view column) const override {
    return sqlite3_column_type(m_stmt, Column(column)) == SQLITE_NULL;
  }
  [[nodiscard]] std::string Text(std::string_view column) const override {
    const int i = Column(column);
    const auto* p = sqlite3_column_text(m_stmt, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i)))
             : std::string();
  }
  [[nodiscard]] std::int64_t Int(std::string_view column) const override {
    return sqlite3_column_int64(m_stmt, Column(column));
  }

 private:
  // The parameter's number; 0 (and the statement failed) for a name the SQL does not have.
  int Parameter(std::string_view name) {
    if (!m_stmt) return 0;
    const std::string key = ":" + std::string(name);
    const int i = sqlite3_bind_parameter_index(m_stmt, key.c_str());
    if (i == 0) Fail("no parameter " + key);
    return i;
  }
  // The column's number; -1 (reading as NULL) for a name the result does not have.
  int Column(std::string_view name) const {
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
      if (m_columns[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  void Keep(int rc) {
    if (rc != SQLITE_OK) Fail(sqlite3_errmsg(m_db));
  }
  void Fail(std::string why) {
    if (m_rc == SQLITE_OK) {
      m_rc = SQLITE_ERROR;
      m_error = std::move(why);
    }
  }

  sqlite3* m_db;
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_OK;
  int m_changes = 0;
  std::string m_error;
  std::vector<std::string> m_columns;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(sqlite3* db) : m_db(db) {}
  ~SqliteDatabase() override { sqlite3_close(m_db); }

  [[nodiscard]] const DialectSql& sql() const override { return kSqliteSql; }
  [[nodiscard]] std::unique_ptr<Statement> Prepare(std::string_view sql) override {
    return std::make_unique<SqliteStatement>(m_db, sql);
  }
  [[nodiscard]] std::string Ready() override { return {}; }
  // A file has no connection to lose.
  [[nodiscard]] bool Reopened() override { return false; }
  // A commit to a file is done when it returns.
  [[nodiscard]] std::string Unconfirmed() const override { return {}; }
  [[nodiscard]] std::string Confirm() override { return {}; }

  /// Waits for another connection's lock up to the deadline, by SQLite's busy handler; a
  /// station told to end waits a short time more at most.
  void WaitForLocks(std::chrono::milliseconds wait) {
    m_wait = wait;
    sqlite3_busy_handler(m_db, &SqliteDatabase::Busy, this);
  }
  // BEGIN IMMEDIATE takes the write lock first.
  [[nodiscard]] std::string BeginWrite() override { return Exec("BEGIN IMMEDIATE"); }
  // A statement alone would take the write lock half way, where a wait for another station's
  // commit is no wait but an error; a local transaction costs nothing.
  [[nodiscard]] std::string BeginStatementWrite() override { return BeginWrite(); }
  [[nodiscard]] std::string BeginMigration() override { return Exec("BEGIN EXCLUSIVE"); }
  [[nodiscard]] std::string Commit() override { return Exec("COMMIT"); }
  void Rollback() override {
    if (!sqlite3_get_autocommit(m_db)) (void)Exec("ROLLBACK");
  }
  [[nodiscard]] std::pair<int, std::string> SchemaVersion() override {
    SqliteStatement s(m_db, "SELECT user_version AS version FROM pragma_user_version");
    if (s.Next() != Statement::Step::Row) return {0, s.Error()};
    return {static_cast<int>(s.Int("version")), ""};
  }
  [[nodiscard]] std::string SetSchemaVersion(int version) override {
    return Exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
  }
  [[nodiscard]] std::pair<bool, std::string> HasTable(std::string_view table) override {
    SqliteStatement s(m_db, "SELECT count(*) AS n FROM sqlite_schema WHERE type = 'table' AND name = :name");
    s.Bind("name", table);
    if (s.Next() != Statement::Step::Row) return {false, s.Error()};
    return {s.Int("n") > 0, ""};
  }

  // SQLite's busy handler: `tries` counts from 0 in each wait for a lock; 0 ends the wait.
  static int Busy(void* self, int tries) {
    auto& db = *static_cast<SqliteDatabase*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) db.m_busyUntil = now + db.m_wait;
    if (platform::InterruptSignal() != 0) db.m_busyUntil = std::min(db.m_busyUntil, now + kBusyWhenEnding);
    if (now >= db.m_busyUntil) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(tries < 10 ? 2 : 10),
                                                                              db.m_busyUntil - now));
    return 1;
  }

  /// Runs SQL that gives no rows; "" or the error.
  std::string Exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? "" : sqlite3_errmsg(m_db);
  }

 private:
  sqlite3* m_db;
  std::chrono::milliseconds m_wait{0};
  std::chrono::steady_clock::time_point m_busyUntil{};  // the end of the wait under way
};

// Setting WAL takes a lock that the busy handler does not always wait for; two stations
// creating the file at once retry here within the same time limit.
std::string SetWalJournal(sqlite3* db, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SqliteStatement s(db, "PRAGMA journal_mode=WAL");
    if (s.Next() == Statement::Step::Row) {
      if (s.Text("journal_mode") == "wal") return {};
      return "cannot switch to WAL journal (journal mode stays " + s.Text("journal_mode") + ")";
    }
    const int rc = sqlite3_extended_errcode(db);
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return sqlite3_errmsg(db);
    if (std::chrono::steady_clock::now() >= until) return sqlite3_errmsg(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The record file is made here, not by SQLite: SQLite would follow a link left in its place
// (out of a shared folder) and make the file 0644 whatever the umask allows, so that the next
// operator of the group could not write it. Its -wal and -shm take the file's mode; a link in
// their place is refused too.
std::string CreateWithoutFollowing(const std::string& path) {
  for (const char* companion : {"-wal", "-shm"}) {
    struct stat st {};
    if (::lstat((path + companion).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return path + companion + " is a symbolic link";
    }
  }
  // A file that is there is left to SQLite, never opened here: closing a descriptor of it would
  // drop every lock this process's connections hold on it (POSIX locks belong to the process), and
  // another program closing the record last would then take the write-ahead log from under them.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    return {};
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ELOOP) return "is a symbolic link";
  // Made by another station meanwhile: SQLite opens it.
  if (errno == EEXIST) return {};
  // A file this account may only read is opened by SQLite all the same, read-only: it says so.
  if (errno == EACCES || errno == EROFS) return {};
  return std::strerror(errno);
}

std::string Describe(const std::string& path, std::string_view what, sqlite3* db) {
  return "record " + path + ": " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Result<std::unique_ptr<Record>> Open(const std::string& path, const OpenOptions& options) {
  Result<std::unique_ptr<Record>> result;
  const auto fail = [&](std::string error) {
    result.error = std::move(error);
    return std::move(result);
  };
  if (!options.readOnly) {
    if (std::string why = CreateWithoutFollowing(path); !why.empty()) return fail("record " + path + ": " + why);
  }
  sqlite3* raw = nullptr;
  const int flags = options.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  auto db = std::make_unique<SqliteDatabase>(raw);
  if (rc != SQLITE_OK) return fail(Describe(path, "cannot open", raw));
  sqlite3_extended_result_codes(raw, 1);
  db->WaitForLocks(options.wait);

  // Read the schema before anything may write: a file that is not a database, or one whose
  // first page is damaged, fails here and is left exactly as it was.
  if (!db->Exec("SELECT count(*) FROM sqlite_schema").empty()) return fail(Describe(path, "not a readable record", raw));
  const auto state = CheckSchema(*db, path, options);
  if (!state.ok()) return fail(state.error);

  if (!options.readOnly) {
    // SQLite falls back to reading a file it may not write; the station must not start a burn
    // that it cannot record.
    if (sqlite3_db_readonly(raw, "main") == 1) return fail("record " + path + ": the file is read-only");
    if (const auto error = SetWalJournal(raw, options.wait); !error.empty()) {
      return fail("record " + path + ": " + error);
    }
  }
  const std::string cacheSize = "PRAGMA cache_size=-" + std::to_string(kSqlitePageCacheKiB);
  if (!db->Exec("PRAGMA synchronous=FULL").empty() || !db->Exec("PRAGMA foreign_keys=ON").empty() ||
      !db->Exec(cacheSize.c_str()).empty()) {
    return fail(Describe(path, "cannot set up the connection", raw));
  }
  // A reader's own statements may say anything: not even they can change the file.
  if (options.readOnly && !db->Exec("PRAGMA query_only=1").empty()) {
    return fail(Describe(path, "cannot set up the connection", raw));
  }
  return OpenStore(std::move(db), path, false, state.value, options);
}

}  // namespace pelmo::record
