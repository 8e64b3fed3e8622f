#pragma once

// One connection to the line's database server through libpq, opened again when it breaks.

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "record/record.h"

namespace pelmo::record {

/// A libpq connection that knows when it is lost and opens itself again within bounds. The URI
/// reaches libpq as it is (several hosts, its own keywords); the station's defaults go before it,
/// so that the URI's keywords win. Errors never hold the URI's password.
class PgConnection {
 public:
  /// What runs first on every new connection (the session's settings); "" or the error.
  using Setup = std::function<std::string(PGconn*)>;

  /// Connects to `url`, trying as `reconnect` says; `forWriting` asks for a server that takes
  /// writes. The connection, or nothing and the error naming the server as `where`.
  [[nodiscard]] static std::pair<std::unique_ptr<PgConnection>, std::string> Connect(
      const std::string& url, const std::string& where, std::chrono::milliseconds connectTimeout, bool forWriting,
      ReconnectOptions reconnect, Setup setup);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  [[nodiscard]] PGconn* get() const { return m_conn; }
  /// True when `result` (null: no result at all) failed because the link to a server that takes
  /// writes is gone, rather than because of the statement: the connection is bad, the server
  /// ended the session, or it no longer takes writes (it became a standby).
  [[nodiscard]] bool Lost(const PGresult* result) const;
  /// Opens the connection again, trying at once and then after each pause until the time of the
  /// reconnect options has been waited; "" or the last error (the URI's password taken out).
  [[nodiscard]] std::string Reopen();
  /// The last error of the connection, the URI's password taken out.
  [[nodiscard]] std::string Error() const;

 private:
  PgConnection(PGconn* conn, std::string url, std::string where, bool forWriting, ReconnectOptions reconnect,
               Setup setup);
  /// One try: a new connection (libpq walks the URI's hosts in order) and its setup.
  [[nodiscard]] std::string TryOnce();
  [[nodiscard]] std::string Scrub(std::string text) const;

  PGconn* m_conn;
  std::string m_url;
  std::string m_where;
  bool m_forWriting;
  ReconnectOptions m_reconnect;
  Setup m_setup;
};

}  // namespace pelmo::record
