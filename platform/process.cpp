#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/trace.h"

extern char** environ;

namespace pelmo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The spawn attributes and file actions, released however the start goes.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&m_attr);
    posix_spawn_file_actions_init(&m_actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&m_actions);
    posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Own process group, so a time-out can end the program and everything it started; signal
  // mask and dispositions reset, since the caller may be a thread that blocks or ignores some.
  [[nodiscard]] int Prepare() {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int rc = posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&m_attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&m_attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&m_attr, &all);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&m_actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&m_actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    return rc;
  }

  [[nodiscard]] const posix_spawnattr_t* attr() const { return &m_attr; }
  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &m_actions; }

 private:
  posix_spawnattr_t m_attr;
  posix_spawn_file_actions_t m_actions;
};

enum class WaitEnd { Exited, TimedOut, Failed };

// Reaps the child if it has ended; true when it has. ECHILD (a host that ignores SIGCHLD has
// the kernel reap it) also counts as ended: the pid is no longer ours to signal.
bool TryReap(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return errno == ECHILD;
  }
}

// Waits on a pidfd: it turns readable when the child ends.
WaitEnd WaitOnPidfd(int pidfd, pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int pollMs = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    pollfd p{pidfd, POLLIN, 0};
    const int r = poll(&p, 1, pollMs);
    if (r > 0) return TryReap(pid, status) ? WaitEnd::Exited : WaitEnd::Failed;
    if (r == 0) return WaitEnd::TimedOut;
    if (errno != EINTR) return WaitEnd::Failed;
  }
}

// Without pidfds (old kernels, filtered system calls): look in at short intervals.
WaitEnd WaitByPolling(pid_t pid, Clock::time_point deadline, int& status) {
  constexpr auto kStep = std::chrono::milliseconds(5);
  for (;;) {
    if (TryReap(pid, status)) return WaitEnd::Exited;
    const auto now = Clock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStep, deadline - now));
  }
}

WaitEnd WaitWithLimit(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = Clock::now() + limit;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return WaitByPolling(pid, deadline, status);
  const WaitEnd end = WaitOnPidfd(pidfd, pid, deadline, status);
  close(pidfd);
  return end;
}

// The child is not yet reaped, so its pid (the group's id) cannot have been reused.
void KillGroupAndReap(pid_t pid, int& status) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  ProcessResult result;
  SpawnSetup setup;
  if (const int rc = setup.Prepare(); rc != 0) {
    result.startError = rc;
    return result;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      rc != 0) {
    result.startError = rc;
    Trace("start of " + program + " failed: " + std::strerror(rc) + "\n");
    return result;
  }

  switch (WaitWithLimit(pid, limit, result.waitStatus)) {
    case WaitEnd::Exited:
      result.outcome = ProcessOutcome::Exited;
      break;
    case WaitEnd::Failed:
      Trace("wait for " + program + " failed\n");
      [[fallthrough]];
    case WaitEnd::TimedOut:
      KillGroupAndReap(pid, result.waitStatus);
      result.outcome = ProcessOutcome::TimedOut;
      break;
  }
  return result;
}

}  // namespace pelmo::platform
