#pragma once

// File modes do not bind root, and CI runs as root: a test of what a read-only file or folder
// does runs its attempt in a child process as an unprivileged user that owns the test's files.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace pelmo::test {

/// The user (and group) a test running as root drops to: "nobody".
inline constexpr uid_t kUnprivilegedId = 65534;
/// The exit code of a child that could not drop root.
inline constexpr int kCannotDropRoot = 125;

/// Runs `body` in a child process, as kUnprivilegedId when the test runs as root, else as the
/// test's own user; the child's exit code, -1 when it did not exit. The child ends with _exit
/// so that nothing of the test program runs twice.
inline int AsUnprivilegedUser(const std::function<int()>& body) {
  const bool asRoot = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0)) {
      ::_exit(kCannotDropRoot);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// Gives `folder` and everything in it to the user AsUnprivilegedUser runs as, so that only the
/// files' modes stop it (as root: chown to kUnprivilegedId; otherwise they are the test user's
/// already). False on failure.
inline bool HandToUnprivilegedUser(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return true;
  const auto give = [](const std::filesystem::path& p) { return ::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) == 0; };
  if (!give(folder)) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!give(it->path())) return false;
  }
  return !ec;
}

}  // namespace pelmo::test
