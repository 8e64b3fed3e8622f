// The connection to the line's shared record, kept in one place.
#include "record/pg_connection.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace pelmo::record {
namespace {

void Silent(void*, const char*) {}

// The text of `url` that RedactUrl replaced by "***": its password, or nothing.
std::string PasswordIn(const std::string& url, const std::string& redacted) {
  if (url == redacted) return {};
  std::size_t i = 0;
  while (i < url.size() && i < redacted.size() && url[i] == redacted[i]) ++i;
  std::size_t j = 0;
  while (j < url.size() - i && j < redacted.size() - i && url[url.size() - 1 - j] == redacted[redacted.size() - 1 - j]) ++j;
  return url.substr(i, url.size() - i - j);
}

}  // namespace

std::string PgMessage(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "no answer from the server" : s;
}

Result<std::unique_ptr<PgConnection>> PgConnection::Connect(const std::string& url, const std::string& where,
                                                            const OpenOptions& options) {
  Result<std::unique_ptr<PgConnection>> result;
  const auto seconds = std::max<std::int64_t>(2, (options.busyTimeout.count() + 999) / 1000);
  const std::string timeout = std::to_string(seconds);
  const std::string userTimeout = std::to_string(seconds * 1000);
  // Later keywords win over the URI's: only defaults go before it. A station writes to the
  // primary alone: of several hosts, libpq takes the one that takes writes.
  const char* keys[] = {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "target_session_attrs",
                        "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "pelmo-station", "1", "5", "2", "3", userTimeout.c_str(),
                          options.readOnly ? "any" : "read-write", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) {
    result.error = "record " + where + ": cannot connect: out of memory";
    return result;
  }
  std::unique_ptr<PgConnection> connection(new PgConnection(conn, url, where, options));
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = connection->Reopen();
  } else if (error = connection->Setup(); !error.empty()) {
    error = "cannot set up the connection: " + connection->Scrub(error);
  }
  if (!error.empty()) {
    result.error = "record " + where + ": " + error;
    return result;
  }
  result.value = std::move(connection);
  return result;
}

PgConnection::PgConnection(PGconn* conn, std::string url, std::string where, const OpenOptions& options)
    : m_conn(conn),
      m_url(std::move(url)),
      m_where(std::move(where)),
      m_busyMs(options.busyTimeout.count()),
      m_readOnly(options.readOnly),
      m_reconnect(options.reconnect) {}

PgConnection::~PgConnection() { PQfinish(m_conn); }

std::string PgConnection::LastError() const { return Scrub(PgMessage(PQerrorMessage(m_conn))); }

bool PgConnection::Failed(const PGresult* result) {
  m_broken = [&] {
    if (PQstatus(m_conn) != CONNECTION_OK || !result) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!state) return false;
    const std::string_view s(state);
    // Class 08: the connection failed; 57P01-57P03: the server ended the session or is not
    // taking any (shut down, crashed, starting). A server that became a standby refuses writes.
    return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || (!m_readOnly && s == "25006");
  }();
  return m_broken;
}

std::string PgConnection::Ready() {
  if (PQstatus(m_conn) == CONNECTION_OK && !m_broken) return {};
  return Reopen();
}

std::string PgConnection::TryOnce() {
  // libpq connects anew with what the connection was made with: every host of the URI in order,
  // the one that takes writes when asked.
  PQreset(m_conn);
  if (PQstatus(m_conn) != CONNECTION_OK) return "cannot connect: " + LastError();
  if (auto error = Setup(); !error.empty()) return "cannot set up the connection: " + Scrub(error);
  return {};
}

std::string PgConnection::Reopen() {
  std::string error = TryOnce();
  std::chrono::milliseconds waited{0};
  const auto every = std::max(m_reconnect.every, std::chrono::milliseconds(1));
  // Counted in pauses, not read off a clock, so that an injected pause counts as it says.
  while (!error.empty() && waited + every <= m_reconnect.within) {
    if (m_reconnect.waiting) m_reconnect.waiting(waited);
    if (m_reconnect.pause) m_reconnect.pause(every);
    else std::this_thread::sleep_for(every);
    waited += every;
    error = TryOnce();
  }
  if (error.empty()) m_broken = false;
  return error;
}

std::string PgConnection::Setup() {
  PQsetNoticeProcessor(m_conn, &Silent, nullptr);
  const std::string lock = std::to_string(m_busyMs);
  const std::string statement = std::to_string(m_busyMs * 6);
  const char* values[] = {lock.c_str(), statement.c_str()};
  PGresult* r = PQexecParams(m_conn,
                             "SELECT set_config('lock_timeout', $1, false), set_config('statement_timeout', $2, false)",
                             2, nullptr, values, nullptr, nullptr, 0);
  std::string error = PQresultStatus(r) == PGRES_TUPLES_OK ? "" : PgMessage(PQresultErrorMessage(r));
  PQclear(r);
  if (error.empty() && m_readOnly) {
    r = PQexec(m_conn, "SET default_transaction_read_only = on");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PgMessage(PQresultErrorMessage(r));
    PQclear(r);
  }
  return error;
}

std::string PgConnection::Scrub(std::string text) const {
  // Whatever libpq says about the URI, the password inside it never reaches a message.
  const std::string secret = PasswordIn(m_url, m_where);
  if (secret.empty()) return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace pelmo::record
