#pragma once

// One simulated production line per fault row: a station folder of its own below a temporary
// folder, a simulated device, the trial server or a scripted hostile one, and the real programs
// run as child processes with a deadline.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/background_program.h"
#include "tests/support/hex_records.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/sim_line.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace pelmo::test {

using Clock = std::chrono::steady_clock;

/// The account the rows log in with; the password is one no station file may ever hold.
inline const std::string kLineUser = "line7";
inline const std::string kLinePassword = "Fx7-unspoken-Q58-pw";
inline constexpr const char* kChipId = "0123456789ABCDEF";
inline constexpr int kSerial = 123456;
/// The trial server's key of the encoded IDs, given to it so that the rows can work out the IDs.
inline constexpr const char* kTrialSecret = "fault-matrix-secret";
/// The encoded ID the scripted server answers unless a row changes it.
inline constexpr const char* kScriptedId = "0123456789AB";

/// A program run as a child with its output in files and its own environment; killed with
/// SIGKILL if the test lets go of it while it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
        const std::filesystem::path& captureDir, const std::string& tag)
      : m_outPath(captureDir / (tag + ".out")), m_errPath(captureDir / (tag + ".err")) {
    // The line's knobs come only from the row, never from the shell that runs the tests.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("PELMO_SIM_") || v.starts_with("PELMO_TRACE=") || v.starts_with("PELMO_PASSWORD=")) continue;
      env.emplace_back(v);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    m_started = Clock::now();
    if (posix_spawn(&m_pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (m_pid > 0 && !m_ended) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return m_pid; }
  /// Waits up to `limit` for the end; false when it still runs.
  bool Wait(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return false;
    const auto until = Clock::now() + limit;
    while (!m_ended) {
      int status = 0;
      const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_ended = true;
        m_elapsed = Clock::now() - m_started;
        if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) m_signal = WTERMSIG(status);
        break;
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Signal(int sig) const {
    if (m_pid > 0 && !m_ended) ::kill(m_pid, sig);
  }
  [[nodiscard]] bool ended() const { return m_ended; }
  [[nodiscard]] int exitCode() const { return m_exitCode; }
  [[nodiscard]] int signal() const { return m_signal; }
  [[nodiscard]] Clock::duration elapsed() const { return m_elapsed; }
  [[nodiscard]] std::string out() const { return ReadFile(m_outPath); }
  [[nodiscard]] std::string err() const { return ReadFile(m_errPath); }

 private:
  std::filesystem::path m_outPath;
  std::filesystem::path m_errPath;
  pid_t m_pid = -1;
  Clock::time_point m_started;
  Clock::duration m_elapsed{};
  bool m_ended = false;
  int m_exitCode = -1;
  int m_signal = 0;
};

/// What a finished run left: its exit, its output and how long it took.
struct Outcome {
  bool ended = false;
  int exitCode = -1;
  int signal = 0;
  std::string out;
  std::string err;
  Clock::duration elapsed{};
};

/// Processes other than this one whose command line or environment holds `token`: a row's
/// programs all carry its station folder in one of them (the environment is inherited even by
/// a batch file's `sleep`), so whatever is left of a row shows up here.
inline std::vector<std::string> ProcessesHolding(const std::string& token) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    const std::string environment = ReadFile(entry.path() / "environ");
    if (cmdline.find(token) != std::string::npos || environment.find(token) != std::string::npos) {
      std::string shown = cmdline;
      for (char& c : shown) c = c == '\0' ? ' ' : c;
      found.push_back(pid + ": " + shown);
    }
  }
  return found;
}

/// Waits up to `limit` for every process holding `token` to be gone; what is left then.
inline std::vector<std::string> ProcessesLeftAfter(const std::string& token, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto left = ProcessesHolding(token);
    if (left.empty() || Clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// A small firmware image at the start of main flash, filled with one byte value; it touches
/// three flash pages, so a loader that dies halfway leaves some written and some not.
inline std::string Firmware(std::uint8_t fill) {
  std::string hex = Record(4, 0, {0x00, 0x10}) + "\r\n";
  for (std::uint16_t a = 0; a < 0x100; a += 16) hex += Record(0, a, std::vector<std::uint8_t>(16, fill)) + "\r\n";
  for (const int page : {0x0800, 0x1000}) {
    hex += Record(0, static_cast<std::uint16_t>(page), std::vector<std::uint8_t>(16, fill)) + "\r\n";
  }
  return hex + kEndRecord + "\r\n";
}

/// Upper-case hex of bytes.
inline std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

/// The line of one row. Rows arrange it, run the programs on it and check what it shows.
class FaultLine {
 public:
  FaultLine() : root("pelmo-faults") {
    namespace fs = std::filesystem;
    stationDir = root.dir() + "station/";
    device = root.dir() + "device.rsl10";
    passwordFile = root.dir() + "password";
    fs::create_directories(stationDir);
    InstallSimLoader(stationDir);
    for (const char* f : {"foo.hex", "q58_parameters.hex", "Q57parameters.txt"}) {
      fs::copy_file(BuildStationDir() / f, stationDir + f);
    }
    driver = (BuildStationDir() / "sim" / "libjlinkarm.so").string();
    WriteFile(passwordFile, kLinePassword + "\n");
    deviceReady = NewSimDevice(device, kChipId);
    deviceBefore = ReadFile(device);
  }

  // --- servers ---
  /// The trial server with two products (Q58A filled 0x11, Q58B 0x22), the guest account and the
  /// line's account, logging its requests; `extra` adds options (TLS).
  bool StartTrial(const std::vector<std::string>& extra = {}, const std::string& scheme = "http") {
    namespace fs = std::filesystem;
    const fs::path products = root.path() / "server" / "products";
    fs::create_directories(products);
    WriteFile(products / "Q58A.hex", Firmware(0x11));
    WriteFile(products / "Q58B.hex", Firmware(0x22));
    WriteFile(root.path() / "accounts", "guest:guest\n" + kLineUser + ":" + kLinePassword + "\n");
    std::vector<std::string> argv{(BuildStationDir() / "pelmo-trial-server").string(), "--port", "0", "--root",
                                  (root.path() / "server").string(), "--accounts",
                                  (root.path() / "accounts").string(), "--request-log", requestLog(),
                                  "--secret", kTrialSecret};
    argv.insert(argv.end(), extra.begin(), extra.end());
    trial = std::make_unique<BackgroundProgram>(argv);
    const std::string first = trial->FirstLine();
    const auto colon = first.rfind(':');
    if (colon == std::string::npos) return false;
    baseUrl = scheme + "://127.0.0.1:" + std::to_string(std::atoi(first.c_str() + colon + 1)) + "/";
    return true;
  }
  /// A scripted server that by default acts the protocol: products Q58A and Q58B, encoded ID
  /// "0123456789AB". Rows change one path's script.
  void StartScripted() {
    scripted = std::make_unique<ScriptedHttpServer>();
    baseUrl = scripted->baseUrl();
    scripted->On("/webq57_checkburn_form.php", ServerAct::Ok(Catalogue({"Q58A", "Q58B"})));
    scripted->On("/products/Q58A.hex", ServerAct::Ok(Firmware(0x11), "application/octet-stream"));
    scripted->On("/products/Q58B.hex", ServerAct::Ok(Firmware(0x22), "application/octet-stream"));
    scripted->On("/webq57_encodeid.php", ServerAct::Ok(kScriptedId));
  }
  /// A catalogue answer offering the names, each at "products/NAME.hex" of the server.
  [[nodiscard]] std::string Catalogue(const std::vector<std::string>& names) const {
    std::string answer;
    for (const auto& n : names) answer += (answer.empty() ? "" : "|") + n + "," + baseUrl + "products/" + n + ".hex";
    return answer;
  }
  [[nodiscard]] std::string requestLog() const { return root.dir() + "requests.log"; }

  // --- station folder ---
  /// pelmo.toml with short waits; `tomlText` replaces it whole when set.
  void WriteSettings() {
    if (tomlText) {
      WriteFile(stationDir + "pelmo.toml", *tomlText);
      return;
    }
    WriteFile(stationDir + "pelmo.toml",
              "[server]\nbase_url = \"" + baseUrl + "\"\nca_file = \"" + caFile + "\"\n" +
                  "[probe]\ndriver = \"" + driver + "\"\n" +
                  "[timing]\nloader_timeout_ms = " + std::to_string(loaderTimeoutMs) +
                  "\nretry_pauses_ms = [10, 20]\nform_connect_ms = 500\ndownload_connect_ms = 500\n"
                  "receive_stall_ms = 1500\nform_total_ms = 3000\ndownload_total_ms = 5000\n" +
                  extraToml);
  }
  /// Replaces the batch file by a script of the row's own.
  void WriteBatchFile(const std::string& script) {
    WriteFile(stationDir + "pelmo.sh", script);
    std::filesystem::permissions(stationDir + "pelmo.sh", std::filesystem::perms::owner_all);
  }
  /// Acts out a fault of the simulated device the next `n` times.
  bool DeviceFault(const std::string& kind, int n, const std::string& target = "") const {
    return RunProgram(BuildStationDir() / "sim" / "pelmo-sim",
                      {"fault", target.empty() ? device : target, kind, std::to_string(n)})
               .exitCode == 0;
  }

  // --- programs ---
  /// Replaces "{dir}" (the station folder), "{root}", "{pw}" (the password file) and "{base}"
  /// (the server's base URL).
  [[nodiscard]] std::string Expand(std::string text) const {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{dir}", stationDir}, {"{root}", root.dir()}, {"{pw}", passwordFile},
          {"{base}", baseUrl}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }
  /// pelmo-cli on the station folder, with the trace on, as a child of its own.
  std::unique_ptr<Child> StartCli(const std::vector<std::string>& command, const std::string& tag = "cli",
                                  const std::vector<std::string>& moreEnv = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back((BuildStationDir() / "pelmo-cli").string());
    argv.insert(argv.end(), {"--station-dir", stationDir, "--trace"});
    for (const auto& c : command) argv.push_back(Expand(c));
    // One value per name (getenv takes the first of two, a shell the last): the call's own
    // values before the row's, the row's before the line's.
    std::vector<std::string> childEnv;
    for (const auto& list : {moreEnv, env, std::vector<std::string>{"PELMO_SIM_TARGET=" + device,
                                                                     "PELMO_FAULT_ROW=" + stationDir}}) {
      for (const auto& e : list) {
        const std::string name = e.substr(0, e.find('=') + 1);
        if (std::none_of(childEnv.begin(), childEnv.end(), [&](const std::string& c) { return c.starts_with(name); })) {
          childEnv.push_back(e);
        }
      }
    }
    return std::make_unique<Child>(argv, childEnv, root.path(), tag);
  }
  /// Runs pelmo-cli to its end or to `limit`; a run past the limit is killed and not `ended`.
  Outcome RunCli(const std::vector<std::string>& command, std::chrono::seconds limit = std::chrono::seconds(30),
                 const std::string& tag = "cli", const std::vector<std::string>& moreEnv = {}) {
    auto child = StartCli(command, tag, moreEnv);
    Outcome o;
    o.ended = child->Wait(limit);
    o.exitCode = child->exitCode();
    o.signal = child->signal();
    o.elapsed = child->elapsed();
    child.reset();
    o.out = ReadFile(root.path() / (tag + ".out"));
    o.err = ReadFile(root.path() / (tag + ".err"));
    return o;
  }
  /// Waits until a loader of this row runs (its process holds the row's folder and is the
  /// simulated loader or a shell of a row's batch file).
  bool WaitForLoader(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (const auto& p : ProcessesHolding(stationDir)) {
        if (p.find("flashloader") != std::string::npos || p.find("pelmo.sh") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // --- the device ---
  [[nodiscard]] std::string ReadDevice(std::uint32_t address, std::uint32_t length) const {
    return ReadSimDevice(device, address, length);
  }

  TempDir root;
  std::string stationDir;
  std::string device;
  std::string passwordFile;
  std::string driver;
  std::string baseUrl = "http://127.0.0.1:9/";
  std::string caFile;
  std::string extraToml;
  std::optional<std::string> tomlText;
  int loaderTimeoutMs = 2000;
  std::vector<std::string> env;      ///< more environment for the station's programs
  std::vector<std::string> wrapper;  ///< a program that runs pelmo-cli (a private mount ...)
  bool deviceReady = false;
  std::string deviceBefore;
  std::unique_ptr<BackgroundProgram> trial;
  std::unique_ptr<ScriptedHttpServer> scripted;
};

}  // namespace pelmo::test
