#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::record {

/// One statement of a record's database: parameters bound by name (":name" in the SQL text),
/// stepped row by row, columns read by name. A failure (at preparing, binding or stepping) is kept
/// and Step reports it; the message is the database's own.
class Statement {
 public:
  enum class Step { Row, Done, Error };

  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  virtual ~Statement() = default;

  virtual Statement& Bind(std::string_view name, std::string_view text) = 0;
  virtual Statement& Bind(std::string_view name, std::int64_t value) = 0;
  virtual Statement& BindNull(std::string_view name) = 0;
  Statement& Bind(std::string_view name, const char* text) { return Bind(name, std::string_view(text)); }
  Statement& Bind(std::string_view name, const std::string& text) { return Bind(name, std::string_view(text)); }
  Statement& Bind(std::string_view name, int value) { return Bind(name, static_cast<std::int64_t>(value)); }
  Statement& Bind(std::string_view name, bool value) { return Bind(name, static_cast<std::int64_t>(value ? 1 : 0)); }
  template <typename T>
  Statement& Bind(std::string_view name, const std::optional<T>& value) {
    return value ? Bind(name, *value) : BindNull(name);
  }

  /// Runs the statement to its next row; Done after the last one, Error on a failure.
  [[nodiscard]] virtual Step Next() = 0;
  /// Runs a statement that gives no rows; true when it ran.
  [[nodiscard]] bool Run() { return Next() == Step::Done; }
  /// Rows the statement inserted, changed or deleted, once it ran.
  [[nodiscard]] virtual int Changes() const = 0;
  /// The database's message for the failure; empty when there was none.
  [[nodiscard]] virtual std::string Error() const = 0;

  [[nodiscard]] virtual bool IsNull(std::string_view column) const = 0;
  [[nodiscard]] virtual std::string Text(std::string_view column) const = 0;
  [[nodiscard]] virtual std::int64_t Int(std::string_view column) const = 0;
};

/// The database a statement is written for.
enum class Dialect { Sqlite, Postgres };

/// The SQL text that differs between the two databases; everything else is written once.
struct DialectSql {
  Dialect dialect;
  /// The larger of two values: "max" (SQLite), "GREATEST" (PostgreSQL).
  const char* greatest;
  /// Milliseconds since 1970 of a time text column with its UTC offset, NULL for a text that is
  /// not such a time; "%s" stands for the column.
  const char* instantMs;
  /// The distinct values of a text column joined by commas; "%s" stands for the column.
  const char* joinDistinct;
  /// Put after a text column so that it compares byte by byte whatever the database's collation.
  const char* bytewise;
  /// Locks the line's serials inside a write transaction; empty where the transaction's own
  /// begin already did (SQLite's BEGIN IMMEDIATE locks the whole file).
  const char* lockSerials;
  /// Seconds from a burn's start to its end, a real number; "%s" stands for the burns' table.
  const char* burnSeconds;
  /// Ends a subquery that the planner must not fold into the query around it.
  const char* keepApart;
};

/// `pattern` of a DialectSql with every "%s" replaced by `what`.
[[nodiscard]] inline std::string FillSql(std::string_view pattern, std::string_view what) {
  std::string out(pattern);
  for (std::size_t at = 0; (at = out.find("%s", at)) != std::string::npos; at += what.size()) out.replace(at, 2, what);
  return out;
}

/// A connection to the database of one record.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database() = default;

  [[nodiscard]] virtual const DialectSql& sql() const = 0;
  /// A statement over `sql`, ready for binding.
  [[nodiscard]] virtual std::unique_ptr<Statement> Prepare(std::string_view sql) = 0;
  /// "" once a connection is there (made again when the server dropped it), or why not.
  [[nodiscard]] virtual std::string Ready() = 0;
  /// After a failed write: true when it failed because the connection to the server broke and
  /// the connection is open again, so that the write may be run once more (whether its commit
  /// reached the server is not known). Never for a file.
  [[nodiscard]] virtual bool Reopened() = 0;
  /// "", or why the last write's commit stayed on the server without its synchronous standby
  /// confirming it; never for a file.
  [[nodiscard]] virtual std::string Unconfirmed() const = 0;
  /// Commits a transaction id alone, to see whether a commit is confirmed again; "" or the error.
  [[nodiscard]] virtual std::string Confirm() = 0;
  /// Begins a transaction that writes: the write lock is taken first, so a wait for another
  /// station happens here, within the busy time-out, never half way through. "" or the error.
  [[nodiscard]] virtual std::string BeginWrite() = 0;
  /// Begins a write made of one statement. Where a statement commits on its own (PostgreSQL)
  /// nothing is sent, which spares the server two round trips; elsewhere it begins as BeginWrite.
  /// A statement of such a write is never run again by the connection itself after a broken
  /// connection: the store does that, knowing whether the write may already be there.
  [[nodiscard]] virtual std::string BeginStatementWrite() = 0;
  /// Begins the transaction of a migration, held against every other station's until it ends.
  [[nodiscard]] virtual std::string BeginMigration() = 0;
  [[nodiscard]] virtual std::string Commit() = 0;
  virtual void Rollback() = 0;
  /// The schema version the database is at; 0 for an empty one.
  [[nodiscard]] virtual std::pair<int, std::string> SchemaVersion() = 0;
  /// Notes `version` as the schema version inside the migration's transaction; "" or the error.
  [[nodiscard]] virtual std::string SetSchemaVersion(int version) = 0;
  /// True when the database has this table.
  [[nodiscard]] virtual std::pair<bool, std::string> HasTable(std::string_view table) = 0;
};

/// Runs a body inside a write transaction: Commit, or a rollback on any failure (also when the
/// object goes before Commit). A write of one statement (Kind::Statement) may be that statement's
/// own transaction, where Commit and the rollback send nothing.
class Transaction {
 public:
  explicit Transaction(Database& db) : m_db(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (m_open) m_db.Rollback();
  }
  enum class Kind { Write, Statement, Migration };
  [[nodiscard]] std::string Begin(Kind kind = Kind::Write) {
    std::string error = kind == Kind::Migration   ? m_db.BeginMigration()
                        : kind == Kind::Statement ? m_db.BeginStatementWrite()
                                                  : m_db.BeginWrite();
    m_open = error.empty();
    return error;
  }
  [[nodiscard]] std::string Commit() {
    m_open = false;
    std::string error = m_db.Commit();
    if (!error.empty()) m_db.Rollback();
    return error;
  }

 private:
  Database& m_db;
  bool m_open = false;
};

}  // namespace pelmo::record
