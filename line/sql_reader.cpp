// Read-only connections for the dashboard. SQLite: the file is opened with SQLITE_OPEN_READONLY
// and query_only, so not even a checkpoint of its journal can change it. PostgreSQL: the
// station's connection in its read-only form (default_transaction_read_only), so every statement
// runs in a read-only transaction, and a broken link is opened again as the station does.
#include "line/sql_reader.h"

#include "record/pg_connection.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>

namespace pelmo::line {
namespace {

class SqliteReader final : public SqlReader {
 public:
  SqliteReader(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
  ~SqliteReader() override { sqlite3_close(m_db); }

  [[nodiscard]] record::Dialect dialect() const override { return record::Dialect::Sqlite; }

  record::Result<std::vector<SqlRow>> Run(const std::string& sql, const std::vector<std::string>& params) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return {{}, Describe()};
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_TRANSIENT);
    }
    record::Result<std::vector<SqlRow>> result;
    const int columns = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      SqlRow row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        if (!text) row.emplace_back();
        else row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
      }
      result.value.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) result = {{}, Describe()};
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  std::string Describe() const { return "record " + m_path + ": cannot read: " + sqlite3_errmsg(m_db); }
  sqlite3* m_db;
  std::string m_path;
};

// `?` placeholders become PostgreSQL's $1, $2 ...; a `?` inside a quoted literal stays.
std::string NumberPlaceholders(const std::string& sql) {
  std::string out;
  int n = 0;
  bool quoted = false;
  for (const char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) out += "$" + std::to_string(++n);
    else out += c;
  }
  return out;
}

class PgReader final : public SqlReader {
 public:
  PgReader(std::unique_ptr<record::PgConnection> conn, std::string where) : m_conn(std::move(conn)), m_where(std::move(where)) {}

  [[nodiscard]] record::Dialect dialect() const override { return record::Dialect::Postgres; }

  record::Result<std::vector<SqlRow>> Run(const std::string& sql, const std::vector<std::string>& params) override {
    // A connection that broke (the server went, or a failover left it on a standby that no
    // longer fits the URI) is opened again with one try, never a wait: the page answers the
    // reason at once and the next one tries again.
    if (auto error = m_conn->Ready(); !error.empty()) return {{}, "record " + Where() + ": " + error};
    record::Result<std::vector<SqlRow>> result = Once(sql, params);
    if (!result.ok() && m_conn->Reopened()) result = Once(sql, params);
    return result;
  }

 private:
  record::Result<std::vector<SqlRow>> Once(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    const std::string numbered = NumberPlaceholders(sql);
    PGresult* r = m_conn->Run(numbered.c_str(), static_cast<int>(values.size()), values.data());
    record::Result<std::vector<SqlRow>> result;
    if (!m_conn->CallError().empty() || PQresultStatus(r) != PGRES_TUPLES_OK) {
      (void)m_conn->Failed(r);
      result.error = "record " + Where() + ": cannot read: " + m_conn->LastError();
    } else {
      const int rows = PQntuples(r);
      const int columns = PQnfields(r);
      result.value.reserve(static_cast<std::size_t>(rows));
      for (int i = 0; i < rows; ++i) {
        SqlRow row;
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(r, i, c)) row.emplace_back();
          else row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
        }
        result.value.push_back(std::move(row));
      }
    }
    PQclear(r);
    return result;
  }
  const std::string& Where() const { return m_where; }

  std::unique_ptr<record::PgConnection> m_conn;
  std::string m_where;  ///< the URI without its password
};

}  // namespace

record::Result<std::unique_ptr<SqlReader>> OpenReader(const std::string& location) {
  if (record::IsDatabaseUrl(location)) {
    // The station's connection: keepalives and a TCP time-out, so that a server gone from the
    // network fails a statement rather than holding it; every transaction read-only.
    record::OpenOptions options;
    options.readOnly = true;
    // A page or an export over a whole record may read longer than a station's call.
    options.wait = std::chrono::seconds(30);
    const std::string where = record::RedactUrl(location);
    auto conn = record::PgConnection::Connect(location, where, options);
    if (!conn.ok()) return {nullptr, conn.error};
    return {std::make_unique<PgReader>(std::move(conn.value), where), ""};
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(location, ec)) return {nullptr, "record " + location + ": no such file"};
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string error = "record " + location + ": cannot open: " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return {nullptr, error};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  auto reader = std::make_unique<SqliteReader>(db, location);
  // A file that is not a record fails here, before anything else reads it.
  auto probe = static_cast<SqlReader&>(*reader).Run("SELECT count(*) FROM sqlite_schema WHERE name = 'burns'", {});
  if (!probe.ok()) return {nullptr, probe.error};
  if (probe.value.empty() || probe.value[0][0] != "1") return {nullptr, "record " + location + ": not a production record"};
  return {std::move(reader), ""};
}

}  // namespace pelmo::line
