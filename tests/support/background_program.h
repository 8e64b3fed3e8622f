#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelmo::test {
namespace detail {

inline pid_t SpawnWithStdout(const std::vector<std::string>& argv, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace detail

/// A program that runs beside the test (a server) and is ended when the object goes. Its stdout
/// is read all the time, so that a chatty program never blocks on a full pipe.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    m_pid = detail::SpawnWithStdout(argv, fds[1]);
    close(fds[1]);
    m_reader = std::thread([this, fd = fds[0]] {
      char buf[1024];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(m_mutex);
        m_out.append(buf, static_cast<std::size_t>(n));
        m_changed.notify_all();
      }
      close(fd);
      std::lock_guard lock(m_mutex);
      m_ended = true;
      m_changed.notify_all();
    });
  }
  ~BackgroundProgram() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    if (m_reader.joinable()) m_reader.join();
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// Its process id; -1 when it could not be started.
  [[nodiscard]] pid_t pid() const { return m_pid; }

  /// The first line of its stdout (without the line end), waiting up to `limit` for it;
  /// empty when none came.
  std::string FirstLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [this] { return m_ended || m_out.find('\n') != std::string::npos; });
    const auto end = m_out.find('\n');
    return end == std::string::npos ? std::string() : m_out.substr(0, end);
  }

  /// Waits up to `limit` for `text` to appear in its stdout; whether it did.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_out.find(text) != std::string::npos; });
  }

  /// Ends it at once with `signal` (and waits for it), as a crash or an operator's kill would.
  void Kill(int signal) {
    if (m_pid <= 0) return;
    kill(m_pid, signal);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_out;
  bool m_ended = false;
  std::thread m_reader;
};

}  // namespace pelmo::test
