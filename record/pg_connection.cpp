// The connection to the line's shared record, kept in one place.
#include "record/pg_connection.h"

#include <algorithm>

namespace pelmo::record {
namespace {

void Silent(void*, const char*) {}

// The text of `url` that RedactUrl replaced: the password, when the URI has one.
std::string PasswordIn(const std::string& url, const std::string& redacted) {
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
  // Whatever libpq says about the URI, the password inside it never reaches a message.
  const auto scrub = [&](std::string text) {
    if (url == where) return text;
    const std::string secret = PasswordIn(url, where);
    if (secret.empty()) return text;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    return text;
  };
  const auto seconds = std::max<std::int64_t>(2, (options.busyTimeout.count() + 999) / 1000);
  const std::string timeout = std::to_string(seconds);
  const std::string userTimeout = std::to_string(seconds * 1000);
  // Later keywords win over the URI's: only defaults go before it.
  const char* keys[] = {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "pelmo-station", "1", "5", "2", "3", userTimeout.c_str(), url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) {
    result.error = "record " + where + ": cannot connect: out of memory";
    return result;
  }
  std::unique_ptr<PgConnection> connection(new PgConnection(conn, options.busyTimeout.count(), options.readOnly));
  if (PQstatus(conn) != CONNECTION_OK) {
    result.error = scrub("record " + where + ": cannot connect: " + connection->LastError());
    return result;
  }
  if (auto error = connection->Setup(); !error.empty()) {
    result.error = "record " + where + ": cannot set up the connection: " + error;
    return result;
  }
  result.value = std::move(connection);
  return result;
}

PgConnection::~PgConnection() { PQfinish(m_conn); }

std::string PgConnection::LastError() const { return PgMessage(PQerrorMessage(m_conn)); }

std::string PgConnection::Ready() {
  if (PQstatus(m_conn) == CONNECTION_OK) return {};
  PQreset(m_conn);
  if (PQstatus(m_conn) == CONNECTION_OK) return Setup();
  return LastError();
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

}  // namespace pelmo::record
