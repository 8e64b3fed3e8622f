#pragma once

// One connection to the line's database server through libpq, opened again when it breaks.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/record.h"

namespace pelmo::record {

/// When one call on the server must have ended: its deadline (record.wait_ms), brought forward
/// to a short one once the station is told to end.
struct PgDeadline {
  explicit PgDeadline(std::chrono::milliseconds wait);
  /// The station is told to end: the call ends soon, whatever its deadline said.
  void End();
  std::chrono::steady_clock::time_point at;
  bool ending = false;
};

/// The one connection of a record object to the line's PostgreSQL server: how it is made, set
/// up (time-outs, read-only) and opened again within bounds when it broke. The URI reaches libpq
/// as it is (several hosts, its own keywords); the station's defaults go before it, so that the
/// URI's keywords win. Messages name the server by the URI without its password. Every call on
/// the server (connecting, a statement, a commit) ends by its deadline, and early when the
/// station is told to end: a statement still running then is cancelled (PQcancel).
class PgConnection {
 public:
  /// Connects to `url` (libpq's URI) with the options' deadline, trying as `options.reconnect`
  /// says; a record that writes asks for a server that takes writes. The error names `where`.
  [[nodiscard]] static Result<std::unique_ptr<PgConnection>> Connect(const std::string& url, const std::string& where,
                                                                     const OpenOptions& options);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  [[nodiscard]] PGconn* get() const { return m_conn; }
  /// Runs `sql` with `count` text parameters within the deadline and gives its last result (the
  /// caller's to clear); null when none came (the link broke, or gave no answer even to the
  /// cancel and was given up). `commits`: the call commits a write, so that an answer that came
  /// only after the cancel is a commit the synchronous standby has not confirmed.
  [[nodiscard]] PGresult* Run(const char* sql, int count = 0, const char* const* values = nullptr, bool commits = false);
  /// Why the last Run did not end as the server answered it: cancelled at its deadline or as the
  /// station ends, given up, or committed without the standby's confirmation; "" when it did.
  [[nodiscard]] const std::string& CallError() const { return m_callError; }
  /// "", or why the last commit was not confirmed; cleared by a confirmed Confirm.
  [[nodiscard]] const std::string& Unconfirmed() const { return m_unconfirmed; }
  /// Commits a transaction id alone; "" once the standby confirmed it.
  [[nodiscard]] std::string Confirm();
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
  /// reconnect options has been waited (counted in pauses, and by the clock for tries that
  /// hang); at once when the station is told to end. "" or the last error ("cannot connect: ..."
  /// or "cannot set up the connection: ...").
  [[nodiscard]] std::string Reopen();
  /// The connection's last message, without its trailing line feed and the URI's password.
  [[nodiscard]] std::string LastError() const;

 private:
  PgConnection(std::string url, std::string where, const OpenOptions& options);
  /// One try within `deadline`: a new connection (libpq walks the URI's hosts in order), and its setup.
  [[nodiscard]] std::string TryOnce(PgDeadline deadline);
  /// What every connection sets first; "" or the error.
  [[nodiscard]] std::string Setup();
  /// Asks the server to cancel the running call, without waiting for it here.
  void Cancel();
  /// Drops a connection that gave no answer: nothing waits on it again, and it is opened anew.
  void GiveUp();
  [[nodiscard]] std::string Scrub(std::string text) const;
  static void KeepWarning(void* self, const PGresult* notice);

  PGconn* m_conn = nullptr;
  std::string m_url;
  std::string m_where;
  std::vector<std::string> m_keys;    // libpq's connection keywords, the URI last
  std::vector<std::string> m_values;
  std::chrono::milliseconds m_wait;
  bool m_readOnly;
  ReconnectOptions m_reconnect;
  bool m_broken = false;  // the last failure was the link's, and no reopen has mended it yet
  std::string m_callError;
  std::string m_unconfirmed;
  std::string m_warning;  // the server's last warning during a call
};

/// A message of libpq without its trailing line feed; a text of its own for none.
[[nodiscard]] std::string PgMessage(const char* message);

}  // namespace pelmo::record
