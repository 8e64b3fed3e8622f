// The station's login as the line runs it: pelmo-cli against pelmo-trial-server, both as built.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace pelmo {
namespace {

// A program of the station folder running with its stdout on a pipe.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string path = std::string(PELMO_STATION_DIR) + "/" + args[0];
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_out = out[0];
  }
  ~Program() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// The next line of its stdout, waiting at most 10 s; empty at the end or on time-out.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    pollfd p{m_out, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(m_out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  /// The rest of its stdout up to its end (each read waiting at most 10 s).
  std::string ReadAll() {
    std::string text;
    char buf[4096];
    pollfd p{m_out, POLLIN, 0};
    ssize_t n = 0;
    while (::poll(&p, 1, 10000) > 0 && (n = ::read(m_out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  /// Signals it and gives its exit code (-1 when it did not exit normally).
  int Stop(int signal) {
    ::kill(m_pid, signal);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  /// Signals it and gives its exit code once it has ended; nothing when it is still running after
  /// `limit` (the destructor then kills it).
  std::optional<int> StopWithin(int signal, std::chrono::milliseconds limit) {
    ::kill(m_pid, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// A trial server told to end at once after it said where it listens (a test's tear-down, a
// service stopped right after its start) ends: once its stop came before it listened and it
// served on for ever.
TEST(TrialServerProcess, EndsOnASignalRightAfterItStarts) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() / "products");
  test::WriteFile(root.path() / "products" / "Q58A.hex", ":00000001FF\r\n");
  for (int run = 0; run < 40; ++run) {
    Program server({"pelmo-trial-server", "--port", "0", "--root", root.path().string()});
    ASSERT_EQ(server.ReadLine().rfind("listening on ", 0), 0u);
    const auto ended = server.StopWithin(SIGTERM, std::chrono::seconds(10));
    ASSERT_TRUE(ended) << "run " << run << ": still running 10 s after SIGTERM";
    EXPECT_EQ(*ended, 0) << "run " << run;
  }
}

TEST(LoginEndToEnd, CliLoginFetchesEveryProductFromTheTrialServer) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  test::TempDir root;
  test::TempDir station;
  std::filesystem::create_directories(root.path() / "products");
  std::string big;
  for (int i = 0; i < 4000; ++i) big += ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
  test::WriteFile(root.path() / "products" / "Q58-Mini.hex", big);
  test::WriteFile(root.path() / "products" / "Q58-Pro.hex", ":00000001FF\r\n");

  Program server({"pelmo-trial-server", "--port", "0", "--root", root.path().string()});
  const std::string first = server.ReadLine();
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  const std::string port = first.substr(first.rfind(':') + 1);
  EXPECT_EQ(server.ReadLine(), "base url http://127.0.0.1:" + port + "/");
  test::WriteFile(station.path() / "pelmo.toml", "[server]\nbase_url = \"http://127.0.0.1:" + port + "/\"\n");

  Program cli({"pelmo-cli", "--station-dir", station.dir(), "login", "--guest"});
  const std::string out = cli.ReadAll();
  EXPECT_EQ(cli.Wait(), 0) << out;
  EXPECT_EQ(out, "Q58-Mini\nQ58-Pro\n");
  for (const char* name : {"Q58-Mini.hex", "Q58-Pro.hex"}) {
    EXPECT_EQ(test::ReadFile(station.path() / name), test::ReadFile(root.path() / "products" / name)) << name;
  }

  Program refused({"pelmo-cli", "--station-dir", station.dir(), "login", "--user", "guest", "--password", "nope"});
  EXPECT_EQ(refused.ReadAll(), "");
  EXPECT_EQ(refused.Wait(), 1);

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace pelmo
