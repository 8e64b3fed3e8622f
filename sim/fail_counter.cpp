/*
 * Keeps a decimal count in a text file beside a device, so that separate processes agree on how
 * many runs still have to fail. Setting creates the file if needed, while taking works only on an
 * existing one; both rewrite it under an exclusive flock that ends when the descriptor is closed.
 * A missing file and an empty one both stand for 0.
 */
#include "sim/fail_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace pelmo::sim {
namespace {

/// Reads the decimal count of an open counter file; nullopt when it holds anything else.
[[nodiscard]] std::optional<unsigned> ReadCount(int fd) {
  char text[32];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n < 0) return std::nullopt;
  std::string_view digits(text, static_cast<std::size_t>(n));
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  if (digits.empty()) return 0u;
  unsigned count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

// Truncation comes first because the new text may be shorter: "5\n" written over "100\n" would
// leave "5\n0\n", which ReadCount rejects.
[[nodiscard]] bool WriteCount(int fd, unsigned count) {
  const std::string text = std::to_string(count) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

[[nodiscard]] bool LockExclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::string FailCounterPath(const std::string& target) { return target + ".fail-next"; }

bool SetFailCounter(const std::string& target, unsigned runs) {
  // No O_TRUNC here: the old count must stay in place until the lock is held.
  const int fd = ::open(FailCounterPath(target).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = LockExclusive(fd) && WriteCount(fd, runs);
  return ::close(fd) == 0 && ok;
}

bool ClearFailCounter(const std::string& target) {
  return std::remove(FailCounterPath(target).c_str()) == 0 || errno == ENOENT;
}

std::optional<unsigned> ReadFailCounter(const std::string& target) {
  const int fd = ::open(FailCounterPath(target).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<unsigned>(0u) : std::nullopt;
  const auto count = ReadCount(fd);
  ::close(fd);
  return count;
}

bool TakeFailure(const std::string& target) {
  const int fd = ::open(FailCounterPath(target).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool fail = false;
  if (LockExclusive(fd)) {
    // Reading and lowering happen under one lock, so two runs cannot both take the last failure.
    const auto count = ReadCount(fd);
    if (count && *count > 0) {
      // The run fails whether or not the lowered count could be stored.
      static_cast<void>(WriteCount(fd, *count - 1));
      fail = true;
    }
  }
  ::close(fd);
  return fail;
}

}  // namespace pelmo::sim
