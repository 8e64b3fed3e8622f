// The station's waits on the line's record end, whatever the database servers do: a primary
// whose synchronous standby is stopped, a promoted standby with the old primary back as it was
// (two primaries, the first of the URI waiting for a standby it no longer has), and a network
// partition (a relay of the test's own that stops forwarding). Real pelmo-cli processes, the
// simulated line and the trial server; the servers are the test's own, on loopback. Each press
// ends by itself (record.wait_ms + record.reconnect_ms), SIGTERM ends one that waits with 143,
// and what the burn learnt is in the record or the journal (read with psql and sqlite3).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"
#include "tests/support/cutting_proxy.h"

extern char** environ;

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One pelmo-cli run, its stdout and stderr in one file; killed if the test leaves it running.
class CliRun {
 public:
  CliRun(const std::vector<std::string>& args, const std::string& output) : m_output(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> argv{std::string(PELMO_STATION_DIR) + "/pelmo-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&m_pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CliRun() {
    if (m_pid > 0 && !m_status) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  CliRun(const CliRun&) = delete;
  CliRun& operator=(const CliRun&) = delete;

  /// Its exit code once it ended within `bound`; nothing when it still runs (or ended by a signal).
  std::optional<int> Ended(std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    while (!m_status && m_pid > 0 && Clock::now() < until) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!m_status || !WIFEXITED(*m_status)) return std::nullopt;
    return WEXITSTATUS(*m_status);
  }
  void Signal(int sig) const { kill(m_pid, sig); }
  [[nodiscard]] std::string output() const { return ReadFile(m_output); }

 private:
  pid_t m_pid = -1;
  std::string m_output;
  std::optional<int> m_status;
};

// Waits (bounded) until `condition` holds; true when it did.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The URI of `database` on these "host:port" hosts, for a station that writes.
std::string LineUrl(const std::string& hosts, const std::string& database) {
  return "postgresql://" + std::string(PgServer::kUser) + "@" + hosts + "/" + database + "?target_session_attrs=read-write";
}

std::string Hosts(std::initializer_list<int> ports) {
  std::string hosts;
  for (const int port : ports) hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  return hosts;
}

// The chip identity of the n-th unit of a test.
std::string Chip(int n) {
  std::string digits = std::to_string(n);
  return "C0FFEE" + std::string(10 - digits.size(), '0') + digits;
}

const char* kPrimarySettings = "-c synchronous_commit=on -c synchronous_standby_names=standby1";

class StandbyLine : public BurnLine {
 protected:
  // A primary and its synchronous standby, the standby confirming.
  void StartPair() {
    primary = std::make_unique<PgServer>(PgServer::Config{.settings = kPrimarySettings});
    ASSERT_TRUE(primary->running()) << primary->error();
    standby = std::make_unique<PgServer>(
        PgServer::Config{.settings = "-c synchronous_commit=on -c synchronous_standby_names=", .standbyOf = primary.get()});
    ASSERT_TRUE(standby->running()) << standby->error();
    const std::string direct = primary->NewDatabase();
    ASSERT_FALSE(direct.empty()) << primary->error();
    database = direct.substr(direct.rfind('/') + 1);
    ASSERT_TRUE(Eventually([&] { return Psql(direct, "SELECT sync_state FROM pg_stat_replication") == "sync\n"; }));
  }

  // The station's settings on the record at `url` with these deadlines.
  void Configure(const std::string& url, int waitMs, int reconnectMs, const std::string& more = "",
                 const std::string& serverUrl = "") {
    WriteFile(stationDir + "pelmo.toml",
              "[server]\nbase_url = \"" + (serverUrl.empty() ? settings.serverBaseUrl : serverUrl) + "\"\n[probe]\ndriver = \"" +
                  settings.probeDriver + "\"\n[timing]\nretry_pauses_ms = [10, 10]\n" + more + "[record]\nurl = \"" + url +
                  "\"\nwait_ms = " + std::to_string(waitMs) + "\nreconnect_ms = " + std::to_string(reconnectMs) +
                  "\nreconnect_every_ms = 500\n");
  }

  // One press on a new device (chip `chip`) with `serial`, by default the next one; `lanes`: of
  // every lane (each on a device of its own, behind the probe PELMO_SIM_PROBES names).
  std::unique_ptr<CliRun> Press(const std::string& chip, const std::string& serial = "next", bool lanes = false) {
    const std::string unit = stationDir + "unit-" + chip + ".bin";
    EXPECT_TRUE(NewSimDevice(unit, chip));
    setenv("PELMO_SIM_TARGET", unit.c_str(), 1);
    std::vector<std::string> args{"--station-dir", stationDir, "burn", "--index", "0", "--serial", serial, "--guest"};
    if (lanes) args.emplace_back("--lanes");
    return std::make_unique<CliRun>(args, stationDir + "press-" + chip + ".txt");
  }

  [[nodiscard]] std::string Journal() const { return stationDir + "pelmo-records-pending.sqlite"; }

 public:
  // The cases of a table reach them through the fixture.
  std::unique_ptr<PgServer> primary;
  std::unique_ptr<PgServer> standby;
  std::string database;
};

// The sessions on `server` whose commit waits for the standby (pg_stat_activity says so).
int WaitingForStandby(const PgServer& server, const std::string& database) {
  return std::atoi(Psql(server.Url(database), "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'").c_str());
}

// Each fault, in the same shape: a unit burns and is recorded; the fault comes; a press with
// short deadlines ends by itself, refused with the reason, and nothing of it is on the server;
// a press with deadlines far beyond the test's bounds ends at SIGTERM with 143.
TEST_F(StandbyLine, EveryWaitOnTheRecordEndsByItsDeadlineOrAtSigterm) {
  struct Case {
    const char* name;
    // Sets the fault up; gives the URI the stations use and the server to read the record from.
    std::function<std::pair<std::string, PgServer*>(StandbyLine&)> servers;
    std::function<void(StandbyLine&)> fault;
    const char* refusal;  // in the refused press's output
    // Counts what shows a press waiting on the record; it waits once this grew.
    std::function<int(StandbyLine&)> waiting;
  };
  std::unique_ptr<CuttingProxy> relay;
  const Case cases[] = {
      {"synchronous standby stopped",
       [](StandbyLine& t) { return std::pair{LineUrl(Hosts({t.primary->port()}), t.database), t.primary.get()}; },
       [](StandbyLine& t) { ASSERT_TRUE(t.standby->Stop()); }, "生产记录备用服务器未确认:",
       [](StandbyLine& t) { return WaitingForStandby(*t.primary, t.database); }},
      {"promoted standby, old primary back",
       [](StandbyLine& t) {
         return std::pair{LineUrl(Hosts({t.primary->port(), t.standby->port()}), t.database), t.primary.get()};
       },
       [](StandbyLine& t) {
         // The primary is lost, the standby promoted, and the old primary started again as it
         // was: first of the URI, taking writes, waiting for a standby that is a primary now.
         ASSERT_TRUE(t.primary->Crash());
         ASSERT_TRUE(t.standby->Promote()) << t.standby->error();
         ASSERT_TRUE(t.primary->Start()) << t.primary->error();
       },
       "生产记录备用服务器未确认:", [](StandbyLine& t) { return WaitingForStandby(*t.primary, t.database); }},
      {"partition",
       [&relay](StandbyLine& t) {
         relay = std::make_unique<CuttingProxy>(t.primary->port());
         return std::pair{LineUrl(Hosts({relay->port()}), t.database), t.primary.get()};
       },
       [&relay](StandbyLine&) { relay->StopForwarding(); }, "生产记录无法写入",
       [&relay](StandbyLine&) { return relay->acceptedInPartition(); }},
  };
  int chip = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.reset();
    standby.reset();
    primary.reset();
    fs::remove(Journal());
    StartPair();
    if (HasFatalFailure()) return;
    const auto [url, server] = c.servers(*this);
    const std::string onServer = server->Url(database);
    Configure(url, 2000, 3000);
    {
      // The trial server remembers the serials of the cases before, each on a new database.
      ++chip;
      auto first = Press(Chip(chip), std::to_string(100000 + 100 * chip));
      EXPECT_EQ(first->Ended(std::chrono::seconds(120)), 0) << first->output();
    }
    ASSERT_EQ(Psql(onServer, "SELECT count(*) FROM burns WHERE outcome = 'verified'"), "1\n");

    c.fault(*this);
    if (HasFatalFailure()) return;
    const auto pressed = Clock::now();
    auto refused = Press(Chip(++chip));
    const auto code = refused->Ended(std::chrono::seconds(60));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count();
    std::cout << c.name << ": press refused after " << took << " ms (wait_ms 2000, reconnect_ms 3000)\n";
    ASSERT_TRUE(code) << "the press did not end: " << refused->output();
    EXPECT_NE(*code, 0) << refused->output();
    EXPECT_NE(refused->output().find(c.refusal), std::string::npos) << refused->output();
    EXPECT_EQ(fs::exists(Journal()), false) << "a refused press kept a burn";

    // Deadlines far beyond any bound here: only the signal can end the press in time.
    Configure(url, 600000, 600000);
    const int before = c.waiting(*this);
    auto waiting = Press(Chip(++chip));
    ASSERT_TRUE(Eventually([&] { return c.waiting(*this) > before; })) << waiting->output();
    const auto told = Clock::now();
    waiting->Signal(SIGTERM);
    const auto ended = waiting->Ended(std::chrono::seconds(30));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - told).count();
    std::cout << c.name << ": SIGTERM ended the waiting press after " << after << " ms\n";
    ASSERT_TRUE(ended) << "SIGTERM did not end the press: " << waiting->output();
    EXPECT_EQ(*ended, 128 + SIGTERM) << waiting->output();
  }
}

// SIGTERM while a burn's commit waits for a standby that stopped under it: the station ends with
// 143, and what the burn learnt (chip, serial, encoded ID, how it ended) is in the journal.
TEST_F(StandbyLine, SigtermDuringACommitThatWaitsForTheStandbyKeepsTheBurnInTheJournal) {
  StartPair();
  if (HasFatalFailure()) return;
  const std::string url = LineUrl(Hosts({primary->port()}), database);
  const std::string direct = primary->Url(database);
  Configure(url, 600000, 600000);
  {
    auto first = Press(Chip(1));
    ASSERT_EQ(first->Ended(std::chrono::seconds(120)), 0) << first->output();
  }
  // The firmware's loader run stops the standby (through the test) before it flashes: the
  // burn's next commit waits for it.
  WrapBatchFile("case \"$1\" in *Q58A.hex) touch \"$(dirname \"$0\")/flashing\"; "
                "while [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done;; esac");
  auto press = Press(Chip(2));
  ASSERT_TRUE(Eventually([&] { return fs::exists(stationDir + "flashing"); })) << press->output();
  ASSERT_TRUE(standby->Stop());
  WriteFile(stationDir + "go", "");
  ASSERT_TRUE(Eventually([&] { return WaitingForStandby(*primary, database) > 0; })) << press->output();
  press->Signal(SIGTERM);
  const auto ended = press->Ended(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "SIGTERM did not end the press: " << press->output();
  EXPECT_EQ(*ended, 128 + SIGTERM) << press->output();

  // The server has what was confirmed before the standby stopped (the binding); the journal has
  // the whole burn, its end included.
  const std::string onServer = Psql(direct, "SELECT uuid, serial, chip_id, encoded_id FROM burns WHERE serial = 100001");
  ASSERT_NE(onServer, "") << press->output();
  const std::string uuid = onServer.substr(0, onServer.find('|'));
  EXPECT_NE(onServer.find("|100001|" + Chip(2)), std::string::npos) << onServer;
  ASSERT_TRUE(fs::exists(Journal())) << press->output();
  const std::string kept = Sqlite3(Journal(), "SELECT uuid, serial, chip_id, encoded_id, outcome FROM burns");
  EXPECT_EQ(kept.substr(0, kept.rfind('|')) + "\n", onServer) << kept;
  EXPECT_EQ(kept.substr(kept.rfind('|') + 1), "interrupted\n") << kept;
  EXPECT_NE(press->output().find("生产记录备用服务器未确认:"), std::string::npos) << press->output();
}

// A server that refuses connections is waited for once: the start tries for reconnect_ms, and
// the press right after it only for what is left of that time, not for reconnect_ms again.
TEST_F(StandbyLine, AServerThatRefusesConnectionsIsWaitedForOncePerOutage) {
  const int refusing = [] {
    const LoopbackListener gone;
    return gone.port();
  }();
  Configure(LineUrl(Hosts({refusing}), "pelmo"), 2000, 3000);
  auto press = Press(Chip(1), "100000");
  const auto code = press->Ended(std::chrono::seconds(60));
  ASSERT_TRUE(code) << press->output();
  EXPECT_EQ(*code, 2) << press->output();
  const std::string output = press->output();
  int waits = 0;
  for (std::size_t at = 0; (at = output.find("生产记录连接中断，正在重连...", at)) != std::string::npos; ++at) ++waits;
  // One wait line before each pause of 500 ms within 3000 ms: six, all of them the start's.
  EXPECT_EQ(waits, 6) << output;
  EXPECT_NE(output.find("生产记录无法写入"), std::string::npos) << output;
}

// SIGTERM ends `burn --lanes` whose lanes wait for a commit the stopped standby never confirms,
// and `burn` whose login waits for a production server that takes the request and never
// answers: 143 either way, far before any deadline of theirs.
TEST_F(StandbyLine, SigtermEndsLanesWaitingForTheRecordAndALoginWaitingForTheServer) {
  StartPair();
  if (HasFatalFailure()) return;
  const std::string url = LineUrl(Hosts({primary->port()}), database);
  std::string lanes;
  std::string probes;
  for (int l = 1; l <= 2; ++l) {
    const std::string probe = "5800110" + std::to_string(l);
    const std::string unit = stationDir + "lane-" + std::to_string(l) + ".bin";
    ASSERT_TRUE(NewSimDevice(unit, Chip(10 + l)));
    lanes += "[[lane]]\nname = \"L" + std::to_string(l) + "\"\nprobe = " + probe + "\n";
    probes += (probes.empty() ? "" : ",") + probe + "=" + unit;
  }
  setenv("PELMO_SIM_PROBES", probes.c_str(), 1);
  Configure(url, 600000, 600000);
  WriteFile(stationDir + "pelmo.toml", ReadFile(stationDir + "pelmo.toml") + lanes);
  ASSERT_TRUE(standby->Stop());
  auto both = Press(Chip(1), "next", true);
  ASSERT_TRUE(Eventually([&] { return WaitingForStandby(*primary, database) > 0; })) << both->output();
  both->Signal(SIGTERM);
  const auto lanesEnded = both->Ended(std::chrono::seconds(30));
  unsetenv("PELMO_SIM_PROBES");
  ASSERT_TRUE(lanesEnded) << "SIGTERM did not end burn --lanes: " << both->output();
  EXPECT_EQ(*lanesEnded, 128 + SIGTERM) << both->output();

  // A production server that takes the login and never answers; the standby is back, so that
  // the start's writes (the lanes' reservations given back) do not wait.
  ASSERT_TRUE(standby->Start()) << standby->error();
  ASSERT_TRUE(Eventually([&] { return Psql(primary->Url(database), "SELECT sync_state FROM pg_stat_replication") == "sync\n"; }));
  const LoopbackListener silent;
  Configure(url, 600000, 600000, "form_connect_ms = 600000\nreceive_stall_ms = 600000\nform_total_ms = 600000\n",
            silent.url());
  auto login = Press(Chip(2));
  ASSERT_TRUE(Eventually([&] { return silent.HasPendingConnection(); })) << login->output();
  login->Signal(SIGTERM);
  const auto loginEnded = login->Ended(std::chrono::seconds(30));
  ASSERT_TRUE(loginEnded) << "SIGTERM did not end the login: " << login->output();
  EXPECT_EQ(*loginEnded, 128 + SIGTERM) << login->output();
}

}  // namespace
}  // namespace pelmo::test
