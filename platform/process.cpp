#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/thread_priority.h"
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

enum class WaitEnd { Exited, TimedOut, Interrupted, Failed };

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

bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

int PollMs(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(std::min(left, cap).count(), 0, std::numeric_limits<int>::max()));
}

// Waits on a pidfd: it turns readable when the child ends.
WaitEnd WaitOnPidfd(int pidfd, pid_t pid, Clock::time_point deadline, int interruptFd, int& status) {
  for (;;) {
    pollfd p[2] = {{pidfd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
    const int r = poll(p, interruptFd >= 0 ? 2 : 1, PollMs(deadline, std::chrono::hours(24)));
    if (r > 0 && (p[1].revents & POLLIN) != 0 && interruptFd >= 0) return WaitEnd::Interrupted;
    if (r > 0) return TryReap(pid, status) ? WaitEnd::Exited : WaitEnd::Failed;
    if (r == 0 && Clock::now() >= deadline) return WaitEnd::TimedOut;
    if (r < 0 && errno != EINTR) return WaitEnd::Failed;
  }
}

// Without pidfds (old kernels, filtered system calls): look in at short intervals.
WaitEnd WaitByPolling(pid_t pid, Clock::time_point deadline, int interruptFd, int& status) {
  constexpr auto kStep = std::chrono::milliseconds(5);
  for (;;) {
    if (TryReap(pid, status)) return WaitEnd::Exited;
    if (Readable(interruptFd)) return WaitEnd::Interrupted;
    const auto now = Clock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStep, deadline - now));
  }
}

WaitEnd WaitWithLimit(pid_t pid, const RunLimits& limits, int& status) {
  const auto deadline = Clock::now() + limits.limit;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return WaitByPolling(pid, deadline, limits.interruptFd, status);
  const WaitEnd end = WaitOnPidfd(pidfd, pid, deadline, limits.interruptFd, status);
  close(pidfd);
  return end;
}

// Reaps whatever of the group has become ours (the station is the subreaper of what its loaders
// leave) and tells whether any member is still there. Bounded: a member that is not ours to
// reap (reparented elsewhere) is only waited for a while.
bool GroupGone(pid_t pgid, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    int status = 0;
    while (waitpid(-pgid, &status, WNOHANG) > 0) {
    }
    if (kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The child is not yet reaped, so its pid (the group's id) cannot have been reused.
void KillGroupAndReap(pid_t pid, int& status) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  kill(-pid, SIGKILL);
  (void)GroupGone(pid, std::chrono::seconds(1));
}

// What the loader's processes left behind once the batch file itself has ended.
bool EndLeftovers(pid_t pgid) {
  if (GroupGone(pgid, std::chrono::milliseconds(0))) return false;
  kill(-pgid, SIGKILL);
  (void)GroupGone(pgid, std::chrono::seconds(1));
  return true;
}

// Orphans of a loader come to the station instead of to init, so they can be reaped and the
// group checked for leftovers.
void BecomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L); });
}

// A process beside each loader run that kills the loader's group when the station goes away
// without saying the run is over: the pipe's write end closes with the station however it
// ends, SIGKILL included. It is a small shell script started with posix_spawn, not a fork of
// the station: a fork copies the station's page tables and leaves every page copy-on-write for
// the whole run, so the window's UI thread would pay a page fault on each page it touches while
// a loader runs. The script reads group IDs, one per line ("0" says the run ended in order).
class Guard {
 public:
  Guard() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = -1;
    if (Spawn(fds[0], pid) == 0) {
      m_pid = pid;
      m_fd = fds[1];
    } else {
      close(fds[1]);
    }
    close(fds[0]);
  }
  ~Guard() { Release(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void Watch(pid_t pgid) { Send(std::to_string(pgid) + "\n"); }

  // The run is over and its group gone: the guard leaves without killing anything.
  void Release() {
    if (m_fd >= 0) {
      Send("0\n");
      close(m_fd);
      m_fd = -1;
    }
    if (m_pid > 0) {
      int status = 0;
      while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
      m_pid = -1;
    }
  }

 private:
  // Out of the terminal's foreground group and deaf to the signals that end the station: it
  // must outlive the station by the moment it takes to kill the loader.
  static constexpr const char* kScript =
      "trap '' INT TERM HUP QUIT PIPE\n"
      "g=0\n"
      "while read -r v; do\n"
      "  [ \"$v\" = 0 ] && exit 0\n"
      "  g=$v\n"
      "done\n"
      "[ \"$g\" -gt 0 ] && kill -s KILL -- \"-$g\"\n"
      "exit 0\n";

  static int Spawn(int readEnd, pid_t& pid) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, readEnd, STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0) {
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kScript), nullptr};
      char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
  }

  void Send(const std::string& line) {
    if (m_fd < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = write(m_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_fd = -1;
};

// posix_spawn from a thread of its own that first lowers its own priority: the program inherits
// the spawning thread's nice value from its first instruction on (no window in which it or a
// child it forks runs at the caller's priority), and the caller's threads keep theirs.
int SpawnNiced(pid_t& pid, const std::string& program, const SpawnSetup& setup, char* const* argv, char* const* envp,
               int niceness) {
  if (niceness <= 0) return posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, envp);
  int rc = 0;
  std::thread spawner([&] {
    (void)RunCallingThreadBelowProcess(niceness);
    rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, envp);
  });
  spawner.join();
  return rc;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const RunLimits& limits) {
  ProcessResult result;
  const auto started = Clock::now();
  struct ElapsedOnReturn {
    ProcessResult& r;
    Clock::time_point started;
    ~ElapsedOnReturn() {
      r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }
  } elapsedOnReturn{result, started};

  SpawnSetup setup;
  if (const int rc = setup.Prepare(); rc != 0) {
    result.startError = rc;
    return result;
  }

  // The caller's environment with the job's entries in place of those of the same name, less the
  // withheld ones.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& own : limits.environment) replaced = replaced || own.substr(0, own.find('=')) == name;
    for (const std::string& secret : limits.withheld) replaced = replaced || secret == name;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& own : limits.environment) envp.push_back(const_cast<char*>(own.c_str()));
  envp.push_back(nullptr);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  BecomeSubreaper();
  Guard guard;
  pid_t pid = 0;
  if (const int rc = SpawnNiced(pid, program, setup, argv.data(), envp.data(), limits.niceness); rc != 0) {
    result.startError = rc;
    Trace("start of " + program + " failed: " + std::strerror(rc) + "\n");
    return result;
  }
  guard.Watch(pid);

  switch (WaitWithLimit(pid, limits, result.waitStatus)) {
    case WaitEnd::Exited:
      result.outcome = ProcessOutcome::Exited;
      result.leftovers = EndLeftovers(pid);
      break;
    case WaitEnd::Interrupted:
      KillGroupAndReap(pid, result.waitStatus);
      result.outcome = ProcessOutcome::Interrupted;
      break;
    case WaitEnd::Failed:
      Trace("wait for " + program + " failed\n");
      [[fallthrough]];
    case WaitEnd::TimedOut:
      KillGroupAndReap(pid, result.waitStatus);
      result.outcome = ProcessOutcome::TimedOut;
      break;
  }
  guard.Release();
  return result;
}

std::string DescribeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace pelmo::platform
