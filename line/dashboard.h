#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line/guarded_server.h"
#include "line/metrics_tally.h"
#include "record/record.h"

namespace pelmo::line {

/// How pelmo-line runs. Defaults serve plain HTTP on loopback without a login.
struct DashboardOptions {
  std::string record;                       ///< SQLite file or postgresql:// URI
  std::string bind = "127.0.0.1";
  int port = 8059;                          ///< 0 picks a free port
  std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
  std::vector<int> shiftStarts = {8, 16, 24};  ///< hours the shifts start, ascending
  std::string tlsCert;                      ///< with tlsKey: serve HTTPS
  std::string tlsKey;
  std::string usersFile;                    ///< "user:crypt-hash" lines: ask for HTTP basic authentication
  ServerLimits limits;                      ///< what one client may take of the server
  int idleAfterS = 120;                     ///< line.idle_after_s: a lane without an ended unit this long is idle
  std::optional<int> targetPerHour;         ///< line.target_per_hour: units the line should make an hour
  /// The clock the pages call "now" (tests move it).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

/// Reads the [line] table of a settings file (idle_after_s, target_per_hour) into `options`;
/// "" or the reason, naming the file and the key.
[[nodiscard]] std::string LoadLineSettings(const std::string& path, DashboardOptions& options);

/// Parses "08-16-24" into hours shifts start at; empty when it is not 1-24 ascending.
[[nodiscard]] std::vector<int> ParseShifts(const std::string& text);

/// Reads a users file: one "name:hash" a line, the hash as crypt(3) makes it (e.g. `openssl
/// passwd -6`), '#' lines and blank lines skipped.
[[nodiscard]] record::Result<std::map<std::string, std::string>> LoadUsers(const std::string& path);
/// True when `password` matches the crypt(3) `hash`.
[[nodiscard]] bool PasswordMatches(const std::string& password, const std::string& hash);

/// The line dashboard: an HTTP server over the production record that only reads it.
class Dashboard {
 public:
  explicit Dashboard(DashboardOptions options);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  /// Opens the record and binds the port; "" or the reason it cannot serve. The metrics' first
  /// tally of the whole record runs beside the pages from here on (tried again while the record
  /// cannot be read); until it has ended /metrics answers without the counters.
  [[nodiscard]] std::string Start();
  /// The address to print: "http://ADDRESS:PORT/" (https with TLS).
  [[nodiscard]] std::string Address() const;
  /// Serves until Stop; false when serving failed.
  bool Serve();
  void Stop();

 private:
  struct Connection {
    std::unique_ptr<record::Record> record;  ///< opened for reading only
  };
  void Routes();
  std::unique_ptr<Connection> Take(std::string& error);
  void Give(std::unique_ptr<Connection> c);
  /// The first tally, tried again each second until it has counted the record or Stop is called.
  void FirstTally();

  DashboardOptions m_options;
  std::unique_ptr<GuardedServer> m_server;
  std::map<std::string, std::string> m_users;
  std::string m_chartJs;
  int m_port = 0;
  MetricsTally m_tally;
  std::thread m_firstTally;
  std::mutex m_stopMutex;
  std::condition_variable m_stopped;
  bool m_stopping = false;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Connection>> m_idle;  ///< connections no request uses now
};

}  // namespace pelmo::line
