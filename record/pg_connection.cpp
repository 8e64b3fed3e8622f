#include "record/pg_connection.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

namespace pelmo::record {
namespace {

std::string Trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "no answer from the server" : s;
}

// The text of `url` that RedactUrl replaced by "***": its password, or nothing.
std::string PasswordIn(const std::string& url, const std::string& where) {
  if (url == where) return {};
  std::size_t i = 0;
  while (i < url.size() && i < where.size() && url[i] == where[i]) ++i;
  std::size_t j = 0;
  while (j < url.size() - i && j < where.size() - i && url[url.size() - 1 - j] == where[where.size() - 1 - j]) ++j;
  return url.substr(i, url.size() - i - j);
}

}  // namespace

std::pair<std::unique_ptr<PgConnection>, std::string> PgConnection::Connect(
    const std::string& url, const std::string& where, std::chrono::milliseconds connectTimeout, bool forWriting,
    ReconnectOptions reconnect, Setup setup) {
  const auto seconds = std::max<std::int64_t>(2, (connectTimeout.count() + 999) / 1000);
  const std::string timeout = std::to_string(seconds);
  const std::string userTimeout = std::to_string(seconds * 1000);
  // Later keywords win over the URI's: only defaults go before it. A station writes to the
  // primary alone: of several hosts, libpq takes the one that takes writes.
  const char* keys[] = {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "target_session_attrs",
                        "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "pelmo-station", "1", "5", "2", "3", userTimeout.c_str(),
                          forWriting ? "read-write" : "any", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) return {nullptr, "record " + where + ": cannot connect: out of memory"};
  std::unique_ptr<PgConnection> link(
      new PgConnection(conn, url, where, forWriting, std::move(reconnect), std::move(setup)));
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = link->Reopen();
  } else if (error = link->m_setup ? link->m_setup(conn) : std::string(); !error.empty()) {
    error = link->Scrub(error);
  }
  if (!error.empty()) return {nullptr, error};
  return {std::move(link), ""};
}

PgConnection::PgConnection(PGconn* conn, std::string url, std::string where, bool forWriting,
                           ReconnectOptions reconnect, Setup setup)
    : m_conn(conn),
      m_url(std::move(url)),
      m_where(std::move(where)),
      m_forWriting(forWriting),
      m_reconnect(std::move(reconnect)),
      m_setup(std::move(setup)) {}

PgConnection::~PgConnection() { PQfinish(m_conn); }

bool PgConnection::Lost(const PGresult* result) const {
  if (PQstatus(m_conn) != CONNECTION_OK || !result) return true;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!state) return false;
  const std::string_view s(state);
  // Class 08: the connection failed; 57P01-57P03: the server ended the session or is not
  // taking any (shut down, crashed, starting). A server that became a standby refuses writes.
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || (m_forWriting && s == "25006");
}

std::string PgConnection::Error() const {
  return Scrub("record " + m_where + ": cannot connect: " + Trimmed(PQerrorMessage(m_conn)));
}

std::string PgConnection::TryOnce() {
  // libpq connects anew with what the connection was made with: every host of the URI in order,
  // the one that takes writes when asked.
  PQreset(m_conn);
  if (PQstatus(m_conn) != CONNECTION_OK) return Error();
  return m_setup ? Scrub(m_setup(m_conn)) : std::string();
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
