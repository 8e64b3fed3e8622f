#pragma once

// What a test program leaves when it is killed (ctest's time-out sends SIGKILL): no destructor
// runs, so its temporary folders and the programs it started (a trial server, pelmo-cli, their
// loaders) would stay. A sweeper process, started before main and outside the test's process
// tree, waits for the test program to end in any way and then
//  - kills every process that carries the program's run mark in its environment: every program
//    the test started inherits it, and so does everything those start, whatever process group
//    or session they move to;
//  - removes the temporary folders still registered with it.
// After a clean end nothing is registered and nothing carries the mark, so it has nothing to do.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace pelmo::test {

/// The environment variable that marks every process a test program started.
inline constexpr const char* kRunMarkVariable = "PELMO_TEST_RUN";

namespace detail {

// The processes other than this one whose environment holds `entry` ("NAME=value").
inline std::set<pid_t> ProcessesMarked(const std::string& entry) {
  std::set<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string_view name(e->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == ::getpid()) continue;
    // Plain reads: a process that ends meanwhile makes the read fail, which must not end the sweep.
    std::string env;
    const int fd = ::open(("/proc/" + std::string(name) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char block[4096];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) env.append(block, static_cast<std::size_t>(n));
    ::close(fd);
    // Whole entries only: one mark is never the prefix of another.
    if (env.starts_with(entry + '\0') || env.find('\0' + entry + '\0') != std::string::npos) found.insert(pid);
  }
  ::closedir(proc);
  return found;
}

// The sweeper's life: read "+folder" / "-folder" lines until the test program is gone, then
// kill what carries the mark and remove the folders left.
[[noreturn]] inline void Sweep(int socket, const std::string& mark) {
  std::set<std::string> folders;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(socket, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.size() < 2) continue;
      if (line[0] == '+') folders.insert(line.substr(1));
      if (line[0] == '-') folders.erase(line.substr(1));
    }
  }
  // Kill until none is left: a process may start another while the first sweep runs.
  const std::string entry = std::string(kRunMarkVariable) + "=" + mark;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto left = ProcessesMarked(entry); !left.empty() && std::chrono::steady_clock::now() < deadline;
       left = ProcessesMarked(entry)) {
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  ::_exit(0);
}

// Starts the sweeper: a grandchild that init adopts, in a session of its own, with no standard
// stream of the test's (ctest waits for those to close). Gives the test's end of the socket, -1
// when no sweeper could start.
inline int StartSweeper(const std::string& mark) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return -1;
  }
  if (middle == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (const int fd : {0, 1, 2}) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ends[1]) ::close(fd);
    }
    Sweep(ends[1], mark);
  }
  ::close(ends[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  return ends[0];
}

class Sweeper {
 public:
  Sweeper() {
    std::random_device random;
    const std::string mark = std::to_string(::getpid()) + "-" + std::to_string(random());
    // Started before the mark is set, so that the sweeper does not carry it itself.
    m_socket = StartSweeper(mark);
    ::setenv(kRunMarkVariable, mark.c_str(), 1);
  }
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  void Tell(char what, const std::filesystem::path& folder) const {
    if (m_socket < 0) return;
    const std::string line = what + folder.string() + "\n";
    // MSG_NOSIGNAL: a sweeper that is gone must not end the test with SIGPIPE.
    (void)::send(m_socket, line.data(), line.size(), MSG_NOSIGNAL);
  }

 private:
  int m_socket = -1;
};

inline Sweeper& TheSweeper() {
  static Sweeper sweeper;
  return sweeper;
}

// Started while the program is still one thread: before main.
inline const bool kSweeperStarted = (TheSweeper(), true);

}  // namespace detail

/// Has `folder` removed with everything in it if the test program ends before ForgetFolder.
inline void RemoveFolderIfKilled(const std::filesystem::path& folder) { detail::TheSweeper().Tell('+', folder); }

/// The folder is the test's own business again (it removed it).
inline void ForgetFolder(const std::filesystem::path& folder) { detail::TheSweeper().Tell('-', folder); }

}  // namespace pelmo::test
