#pragma once

// One connection to the line's database server through libpq, opened again when it breaks.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "record/record.h"

namespace pelmo::record {

/// The one connection of a record object to the line's PostgreSQL server: how it is made, set
/// up (time-outs, read-only) and opened again within bounds when it broke. The URI reaches libpq
/// as it is (several hosts, its own keywords); the station's defaults go before it, so that the
/// URI's keywords win. Messages name the server by the URI without its password.
class PgConnection {
 public:
  /// Connects to `url` (libpq's URI) with the options' time-outs, trying as `options.reconnect`
  /// says; a record that writes asks for a server that takes writes. The error names `where`.
  [[nodiscard]] static Result<std::unique_ptr<PgConnection>> Connect(const std::string& url, const std::string& where,
                                                                     const OpenOptions& options);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  [[nodiscard]] PGconn* get() const { return m_conn; }
  /// Notes a failed statement's `result` (null: no result at all); true when it failed because
  /// the link to a server that takes writes is gone rather than because of the statement: the
  /// connection is bad, the server ended the session, or it no longer takes writes (a standby).
  bool Failed(const PGresult* result);
  /// "" when the connection is there and nothing broke it since; else it is opened again.
  [[nodiscard]] std::string Ready();
  /// After a failure: true when the connection had broken and is open again, so that what the
  /// failure cut off may be run once more.
  [[nodiscard]] bool Reopened() { return m_broken && Reopen().empty(); }
  /// Opens the connection again, trying at once and then after each pause until the time of the
  /// reconnect options has been waited; "" or the last error ("cannot connect: ..." or "cannot
  /// set up the connection: ...").
  [[nodiscard]] std::string Reopen();
  /// The connection's last message, without its trailing line feed and the URI's password.
  [[nodiscard]] std::string LastError() const;

 private:
  PgConnection(PGconn* conn, std::string url, std::string where, const OpenOptions& options);
  /// One try: a new connection (libpq walks the URI's hosts in order) and its setup.
  [[nodiscard]] std::string TryOnce();
  /// What every connection sets first; "" or the error.
  [[nodiscard]] std::string Setup();
  [[nodiscard]] std::string Scrub(std::string text) const;

  PGconn* m_conn;
  std::string m_url;
  std::string m_where;
  std::int64_t m_busyMs;
  bool m_readOnly;
  ReconnectOptions m_reconnect;
  bool m_broken = false;  // the last failure was the link's, and no reopen has mended it yet
};

/// A message of libpq without its trailing line feed; a text of its own for none.
[[nodiscard]] std::string PgMessage(const char* message);

}  // namespace pelmo::record
