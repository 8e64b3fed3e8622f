#pragma once

// An emulated Cortex-M3 for tests: qemu-system-arm's mps2-an385 (4 MiB of memory at address 0,
// the unit's whole map), or another machine, started halted with its GDB server on a free
// loopback port and a unit's chip identity put in place at 0x00081A20. Stopped by its pid when
// the object goes, or at once with Kill().

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace pelmo::test {

class QemuTarget {
 public:
  /// A target whose chip identity is the 8 bytes of `chipHex` (16 hex digits), its files in `dir`;
  /// `machine` another QEMU machine (netduino2: 1 MiB at address 0, less than the unit's map).
  QemuTarget(const std::string& dir, const std::string& chipHex, const std::string& machine = "mps2-an385") {
    const auto qemu = FindProgram("qemu-system-arm");
    if (!qemu) {
      ADD_FAILURE() << "qemu-system-arm not found (scripts/setup installs it)";
      return;
    }
    std::filesystem::create_directories(dir);
    const std::string chip = dir + "/chip-" + chipHex + ".bin";
    {
      std::ofstream out(chip, std::ios::binary);
      for (std::size_t i = 0; i + 1 < chipHex.size(); i += 2) out.put(static_cast<char>(std::stoi(chipHex.substr(i, 2), nullptr, 16)));
    }
    // A free port can be taken by another program before QEMU binds it: then QEMU ends, and
    // another port is tried.
    for (int tries = 0; tries < 5 && m_pid <= 0; ++tries) {
      m_port = FreePort();
      Start(qemu->string(), machine, chip, dir + "/qemu-" + std::to_string(m_port) + ".out");
      const bool listening = WaitUntil([&] { return Exited() || Listening(); }, std::chrono::seconds(20));
      if (!listening || Exited()) Kill();
    }
    EXPECT_GT(m_pid, 0) << "qemu-system-arm did not start its GDB server";
  }
  ~QemuTarget() { Kill(); }
  QemuTarget(const QemuTarget&) = delete;
  QemuTarget& operator=(const QemuTarget&) = delete;

  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  [[nodiscard]] pid_t pid() const { return m_pid; }

  /// Ends QEMU at once (SIGKILL by its pid) and reaps it.
  void Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  static int FreePort() {
    LoopbackListener probe;
    return probe.port();
  }

  void Start(const std::string& qemu, const std::string& machine, const std::string& chip, const std::string& out) {
    // No monitor, no serial and stdin from /dev/null: QEMU never reads the test's terminal.
    const std::vector<std::string> argv = {qemu, "-M", machine, "-S", "-nographic", "-monitor", "none",
                                           "-serial", "null", "-gdb", "tcp:127.0.0.1:" + std::to_string(m_port),
                                           "-device", "loader,file=" + chip + ",addr=0x00081A20"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  bool Exited() {
    if (m_pid <= 0) return true;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
    m_pid = -1;
    return true;
  }

  // Listening, seen from the kernel's socket table: a probing connection would reach QEMU's
  // GDB server, which takes one client at a time.
  bool Listening() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", m_port);
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      if (address == local && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
  }

  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace pelmo::test
