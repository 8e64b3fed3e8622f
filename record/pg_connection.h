#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "record/record.h"

namespace pelmo::record {

/// The one connection of a record object to the line's PostgreSQL server: how it is made, set
/// up (time-outs, read-only) and made again when the server dropped it. Messages name the server
/// by the URI without its password.
class PgConnection {
 public:
  /// Connects to `url` (libpq's URI) with the options' time-outs; the error names `where`.
  [[nodiscard]] static Result<std::unique_ptr<PgConnection>> Connect(const std::string& url, const std::string& where,
                                                                     const OpenOptions& options);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  [[nodiscard]] PGconn* get() const { return m_conn; }
  /// "" when the connection is there, made again once when the server dropped it; or the error.
  [[nodiscard]] std::string Ready();
  /// The connection's last message, without its trailing line feed.
  [[nodiscard]] std::string LastError() const;

 private:
  PgConnection(PGconn* conn, std::int64_t busyMs, bool readOnly) : m_conn(conn), m_busyMs(busyMs), m_readOnly(readOnly) {}
  /// What every connection sets first; "" or the error.
  std::string Setup();

  PGconn* m_conn;
  std::int64_t m_busyMs;
  bool m_readOnly;
};

/// A message of libpq without its trailing line feed; a text of its own for none.
[[nodiscard]] std::string PgMessage(const char* message);

}  // namespace pelmo::record
