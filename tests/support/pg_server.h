#pragma once

// A PostgreSQL server of its own for tests and benchmarks: initdb in a temporary folder, started
// with pg_ctl on a free loopback port with its socket in that folder, trust authentication for one
// user, stopped and removed at the end. As root (CI) the server runs as the unprivileged
// "postgres" account (or "nobody") through runuser, since PostgreSQL refuses to run as root.
// Needs no GoogleTest, so the benchmarks start their server the same way.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {

class PgServer {
 public:
  /// The user every database of the server belongs to.
  static constexpr const char* kUser = "pelmo";

  /// What a server is made as.
  struct Config {
    /// More server settings, "-c name=value ...", after (and over) the test's own.
    std::string settings{};
    /// Made as a streaming standby of this server (pg_basebackup -R) instead of by initdb,
    /// connecting to it as `standbyName`.
    const PgServer* standbyOf = nullptr;
    std::string standbyName = "standby1";
  };

  /// Starts a server; running() says whether it did, error() why not.
  PgServer() { Launch(); }
  explicit PgServer(Config config) : m_config(std::move(config)) { Launch(); }
  ~PgServer() { Stop(); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  /// One server for the whole test program, started at first use.
  static PgServer& Shared() {
    static PgServer server;
    return server;
  }

  [[nodiscard]] bool running() const { return m_running; }
  [[nodiscard]] const std::string& error() const { return m_error; }
  [[nodiscard]] int port() const { return m_port; }

  /// The URI of a database of this server.
  [[nodiscard]] std::string Url(const std::string& database) const {
    return std::string("postgresql://") + kUser + "@127.0.0.1:" + std::to_string(m_port) + "/" + database;
  }

  /// Creates a fresh, empty database and gives its URI; empty (and error() set) when it cannot.
  std::string NewDatabase() {
    if (!m_running) return {};
    const std::string name = "pelmo_" + std::to_string(++m_databases) + "_" + std::to_string(::getpid());
    PGconn* conn = PQconnectdb(Url("postgres").c_str());
    // The name is made here of digits and a fixed prefix: it is no outside input.
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) m_error = "CREATE DATABASE: " + std::string(PQerrorMessage(conn));
    PQclear(r);
    PQfinish(conn);
    return ok ? Url(name) : std::string();
  }

  /// Stops the server (fast shutdown: open connections are cut); true when it was running.
  bool Stop() {
    if (!m_running) return false;
    Tool("pg_ctl", {"stop", "-D", Data(), "-m", "fast", "-w", "-t", "60"});
    m_running = false;
    return true;
  }

  /// Stops the server as a crash would (immediate mode: no checkpoint, connections cut).
  bool Crash() {
    if (!m_running) return false;
    Tool("pg_ctl", {"stop", "-D", Data(), "-m", "immediate", "-w", "-t", "60"});
    m_running = false;
    return true;
  }

  /// Makes a standby the primary; true when it takes writes.
  bool Promote() {
    const auto run = Tool("pg_ctl", {"promote", "-D", Data(), "-w", "-t", "60"});
    if (run.exitCode != 0) m_error = "pg_ctl promote failed: " + run.out + run.err;
    return run.exitCode == 0;
  }

  /// Starts the stopped server again on the same port; true when it runs.
  bool Start() {
    if (m_running) return true;
    const auto run = Tool("pg_ctl", {"start", "-D", Data(), "-w", "-t", "60", "-l", (m_dir->path() / "log").string(),
                                     "-o", Options()});
    m_running = run.exitCode == 0;
    if (!m_running) m_error = "pg_ctl start failed: " + run.out + run.err + ReadFile(m_dir->path() / "log");
    return m_running;
  }

 private:
  void Launch() {
    m_bin = BinDir();
    if (m_bin.empty()) {
      m_error = "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (scripts/setup installs postgresql)";
      return;
    }
    if (::geteuid() == 0) {
      const auto runuser = FindProgram("runuser");
      if (!runuser) {
        m_error = "runuser not found: as root the server must run as an unprivileged user";
        return;
      }
      m_runuser = runuser->string();
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) pw = ::getpwnam("nobody");
      if (!pw) {
        m_error = "neither a postgres nor a nobody account to run the server as";
        return;
      }
      m_account = pw->pw_name;
      m_uid = pw->pw_uid;
      m_gid = pw->pw_gid;
    }
    m_dir = std::make_unique<TempDir>("pelmo-pg");
    if (!m_account.empty() && ::chown(m_dir->path().c_str(), m_uid, m_gid) != 0) {
      m_error = "cannot hand " + m_dir->path().string() + " to " + m_account;
      return;
    }
    if (m_config.standbyOf) {
      const PgServer& primary = *m_config.standbyOf;
      const auto copy = Tool("pg_basebackup", {"-D", Data(), "-h", "127.0.0.1", "-p", std::to_string(primary.port()), "-U",
                                               kUser, "-R", "-X", "stream", "-c", "fast", "--no-sync"});
      if (copy.exitCode != 0) {
        m_error = "pg_basebackup failed: " + copy.out + copy.err;
        return;
      }
      // The primary knows its synchronous standby by this name.
      std::ofstream(m_dir->path() / "data" / "postgresql.auto.conf", std::ios::app)
          << "primary_conninfo = 'host=127.0.0.1 port=" << primary.port() << " user=" << kUser
          << " application_name=" << m_config.standbyName << "'\n";
    } else {
      const auto init = Tool("initdb", {"-D", Data(), "-U", kUser, "-A", "trust", "-E", "UTF8", "--no-locale", "--no-sync"});
      if (init.exitCode != 0) {
        m_error = "initdb failed: " + init.out + init.err;
        return;
      }
    }
    m_port = FreePort();
    if (m_port == 0) {
      m_error = "no free loopback port";
      return;
    }
    Start();
  }

  [[nodiscard]] std::string Data() const { return (m_dir->path() / "data").string(); }

  [[nodiscard]] std::string Options() const {
    return "-p " + std::to_string(m_port) + " -k " + m_dir->path().string() +
           " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
           " -c max_connections=200 " + m_config.settings;
  }

  // Runs a server program, as the unprivileged account when this process is root.
  ProgramRun Tool(const std::string& name, std::vector<std::string> args) const {
    const std::string program = m_bin + "/" + name;
    if (m_runuser.empty()) return RunProgram(program, args);
    args.insert(args.begin(), {"-u", m_account, "--", program});
    return RunProgram(m_runuser, args);
  }

  static std::string BinDir() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (::access((e.path() / "bin" / "initdb").c_str(), X_OK) == 0) found.push_back(e.path() / "bin");
    }
    if (found.empty()) return {};
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
  }

  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  Config m_config;
  std::string m_bin;
  std::string m_runuser;
  std::string m_account;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::unique_ptr<TempDir> m_dir;
  int m_port = 0;
  int m_databases = 0;
  bool m_running = false;
  std::string m_error;
};

}  // namespace pelmo::test
