// The PostgreSQL dialect of the record: the line's shared record, through libpq. Every statement
// takes its values as parameters; no outside text is ever part of SQL.
#include <libpq-fe.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/database.h"
#include "record/pg_connection.h"
#include "record/record.h"
#include "record/store.h"

namespace pelmo::record {
namespace {

// The advisory lock key under which a station migrates the schema ("Q58" + "MIGR").
constexpr const char* kMigrationLockKey = "22857989044651858";

const DialectSql kPostgresSql = {
    Dialect::Postgres,
    "GREATEST",
    // A text that is no time with an offset is NULL rather than an error that ends the query.
    "CASE WHEN %s ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?([+-][0-9]{2}:[0-9]{2}|Z)$' "
    "THEN round(extract(epoch FROM %s::timestamptz) * 1000)::bigint END",
    "string_agg(DISTINCT %s, ',')",
    " COLLATE \"C\"",
    "SELECT id FROM serial_lock WHERE id = 1 FOR UPDATE",
    "EXTRACT(EPOCH FROM (%s.ended_at::timestamptz - %s.started_at::timestamptz))",
    " OFFSET 0",
};

// ":name" parameters become libpq's "$1", "$2" ... in the order they first appear; "::" casts
// and quoted text stay as they are.
std::string Numbered(std::string_view sql, std::vector<std::string>& names) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out += "::";
      ++i;
      continue;
    }
    const auto isName = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; };
    if (c == ':' && i + 1 < sql.size() && isName(sql[i + 1])) {
      std::size_t end = i + 1;
      while (end < sql.size() && isName(sql[end])) ++end;
      const std::string name(sql.substr(i + 1, end - i - 1));
      std::size_t n = 0;
      while (n < names.size() && names[n] != name) ++n;
      if (n == names.size()) names.push_back(name);
      out += "$" + std::to_string(n + 1);
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// A statement run at its first step; its rows are then read one by one.
class PgStatement final : public Statement {
 public:
  /// `writing` (when given) is true while the statement is a write of its own, which the store
  /// runs again itself.
  PgStatement(PgConnection& conn, std::string_view sql, const bool* writing = nullptr) : m_conn(conn), m_writing(writing) {
    m_sql = Numbered(sql, m_names);
    m_values.resize(m_names.size());
  }
  ~PgStatement() override { PQclear(m_result); }

  Statement& Bind(std::string_view name, std::string_view text) override {
    if (auto* slot = Slot(name)) *slot = std::string(text);
    return *this;
  }
  Statement& Bind(std::string_view name, std::int64_t value) override {
    if (auto* slot = Slot(name)) *slot = std::to_string(value);
    return *this;
  }
  Statement& BindNull(std::string_view name) override {
    if (auto* slot = Slot(name)) slot->reset();
    return *this;
  }

  Step Next() override {
    if (!m_error.empty()) return Step::Error;
    if (!m_ran) {
      m_ran = true;
      // A read on its own that a broken connection cut off is run once more on the connection
      // opened again. A write, or anything inside a transaction, the store runs again instead,
      // knowing whether what it writes may already be there.
      const bool alone = PQtransactionStatus(m_conn.get()) == PQTRANS_IDLE && !(m_writing && *m_writing);
      if (!Exec() && alone && m_conn.Failed(m_result) && m_conn.Reopen().empty()) (void)Exec();
      if (!m_ok) {
        const char* message = m_result ? PQresultErrorMessage(m_result) : "";
        m_error = !m_conn.CallError().empty() ? m_conn.CallError()
                  : (message && *message)     ? PgMessage(message)
                                              : m_conn.LastError();
        (void)m_conn.Failed(m_result);
        return Step::Error;
      }
      const char* n = PQcmdTuples(m_result);
      m_changes = *n ? std::atoi(n) : 0;
      m_row = -1;
      for (int c = 0; c < PQnfields(m_result); ++c) m_columns.emplace_back(PQfname(m_result, c));
    }
    if (++m_row < PQntuples(m_result)) return Step::Row;
    return Step::Done;
  }
  [[nodiscard]] int Changes() const override { return m_changes; }
  [[nodiscard]] std::string Error() const override { return m_error; }

  [[nodiscard]] bool IsNull(std::string_view column) const override {
    const int c = Column(column);
    return c < 0 || PQgetisnull(m_result, m_row, c) != 0;
  }
  [[nodiscard]] std::string Text(std::string_view column) const override {
    const int c = Column(column);
    if (c < 0) return {};
    return std::string(PQgetvalue(m_result, m_row, c), static_cast<std::size_t>(PQgetlength(m_result, m_row, c)));
  }
  [[nodiscard]] std::int64_t Int(std::string_view column) const override {
    const int c = Column(column);
    if (c < 0) return 0;
    const char* p = PQgetvalue(m_result, m_row, c);
    std::int64_t n = 0;
    std::from_chars(p, p + PQgetlength(m_result, m_row, c), n);
    return n;
  }

 private:
  // Runs the statement; true when it ran.
  bool Exec() {
    PQclear(m_result);
    std::vector<const char*> values;
    for (const auto& v : m_values) values.push_back(v ? v->c_str() : nullptr);
    // A write of its own commits with its statement: the standby's confirmation is awaited there.
    m_result = m_conn.Run(m_sql.c_str(), static_cast<int>(values.size()), values.data(), m_writing && *m_writing);
    const auto status = m_result ? PQresultStatus(m_result) : PGRES_FATAL_ERROR;
    m_ok = m_conn.CallError().empty() && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    return m_ok;
  }
  std::optional<std::string>* Slot(std::string_view name) {
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      if (m_names[i] == name) return &m_values[i];
    }
    if (m_error.empty()) m_error = "no parameter :" + std::string(name);
    return nullptr;
  }
  // The column's number by its exact name, as the result names it; -1 when it has none. Looked
  // up for every value read, so without building a text each time.
  int Column(std::string_view name) const {
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
      if (m_columns[c] == name) return static_cast<int>(c);
    }
    return -1;
  }

  PgConnection& m_conn;
  const bool* m_writing;
  std::string m_sql;
  std::vector<std::string> m_names;
  std::vector<std::optional<std::string>> m_values;
  PGresult* m_result = nullptr;
  std::vector<std::string> m_columns;  // the result's column names, in order
  bool m_ran = false;
  bool m_ok = false;
  int m_row = -1;
  int m_changes = 0;
  std::string m_error;
};

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(std::unique_ptr<PgConnection> conn) : m_conn(std::move(conn)) {}

  [[nodiscard]] const DialectSql& sql() const override { return kPostgresSql; }
  [[nodiscard]] std::unique_ptr<Statement> Prepare(std::string_view sql) override {
    return std::make_unique<PgStatement>(*m_conn, sql, &m_statementWrite);
  }
  [[nodiscard]] std::string Ready() override { return m_conn->Ready(); }
  [[nodiscard]] bool Reopened() override { return m_conn->Reopened(); }
  [[nodiscard]] std::string Unconfirmed() const override { return m_conn->Unconfirmed(); }
  [[nodiscard]] std::string Confirm() override { return m_conn->Confirm(); }
  // The serial lock is a row that the writes which need it lock first (lockSerials).
  [[nodiscard]] std::string BeginWrite() override { return Exec("BEGIN"); }
  // A statement of its own is its own transaction on the server.
  [[nodiscard]] std::string BeginStatementWrite() override {
    m_statementWrite = true;
    return {};
  }
  [[nodiscard]] std::string BeginMigration() override {
    // Stations starting at once queue here; the ones after the first find the work done. The
    // lock is the session's, taken before the transaction begins, so that the transaction sees
    // the tables the station before it created (a lookup made before the wait would not).
    if (auto error = Exec((std::string("SELECT pg_advisory_lock(") + kMigrationLockKey + ")").c_str()); !error.empty()) {
      return error;
    }
    m_migrating = true;
    if (auto error = Exec("BEGIN"); !error.empty()) {
      Unlock();
      return error;
    }
    return {};
  }
  [[nodiscard]] std::string Commit() override {
    if (std::exchange(m_statementWrite, false)) return {};
    std::string error = Exec("COMMIT", true);
    if (error.empty()) Unlock();
    return error;
  }
  void Rollback() override {
    if (std::exchange(m_statementWrite, false)) return;
    if (PQtransactionStatus(m_conn->get()) != PQTRANS_IDLE) (void)Exec("ROLLBACK");
    Unlock();
  }
  [[nodiscard]] std::pair<int, std::string> SchemaVersion() override {
    const auto [has, error] = HasTable("migrations");
    if (!error.empty() || !has) return {0, error};
    PgStatement s(*m_conn, "SELECT coalesce(max(version), 0) AS version FROM migrations");
    if (s.Next() != Statement::Step::Row) return {0, s.Error()};
    return {static_cast<int>(s.Int("version")), ""};
  }
  // The migrations table holds the version.
  [[nodiscard]] std::string SetSchemaVersion(int) override { return {}; }
  [[nodiscard]] std::pair<bool, std::string> HasTable(std::string_view table) override {
    PgStatement s(*m_conn, "SELECT to_regclass(:name) IS NOT NULL AS found");
    s.Bind("name", table);
    if (s.Next() != Statement::Step::Row) return {false, s.Error()};
    return {s.Text("found") == "t", ""};
  }

 private:
  std::string Exec(const char* sql, bool commits = false) {
    PGresult* r = m_conn->Run(sql, 0, nullptr, commits);
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    std::string error;
    if (!m_conn->CallError().empty()) {
      error = m_conn->CallError();
      (void)m_conn->Failed(r);
    } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = r && *PQresultErrorMessage(r) ? PgMessage(PQresultErrorMessage(r)) : m_conn->LastError();
      (void)m_conn->Failed(r);
    }
    PQclear(r);
    return error;
  }

  void Unlock() {
    if (!m_migrating) return;
    m_migrating = false;
    (void)Exec((std::string("SELECT pg_advisory_unlock(") + kMigrationLockKey + ")").c_str());
  }

  std::unique_ptr<PgConnection> m_conn;
  bool m_migrating = false;  // the session holds the migration lock
  bool m_statementWrite = false;  // a write of one statement is under way, outside a transaction
};

}  // namespace

Result<std::unique_ptr<Record>> OpenUrl(const std::string& url, const OpenOptions& options) {
  Result<std::unique_ptr<Record>> result;
  const std::string where = RedactUrl(url);
  if (!IsDatabaseUrl(url)) {
    result.error = "record " + where + ": not a postgresql:// URI";
    return result;
  }
  auto connected = PgConnection::Connect(url, where, options);
  if (!connected.ok()) {
    result.error = connected.error;
    return result;
  }
  auto db = std::make_unique<PgDatabase>(std::move(connected.value));
  const auto state = CheckSchema(*db, where, options);
  if (!state.ok()) {
    result.error = state.error;
    return result;
  }
  return OpenStore(std::move(db), where, true, state.value, options);
}

}  // namespace pelmo::record
