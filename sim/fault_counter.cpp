/*
 * Gives each kind of fault its own count in its own file beside the device, so that using up one
 * fault leaves the others waiting. The fault's name ties the parts together: it is the word looked
 * up from the command line and, except for kFail, the suffix of the counter file. Setting, reading
 * and taking lock that file with flock and release it by closing the descriptor; clearing removes
 * the files without a lock. A missing or empty file counts as 0.
 */
#include "sim/fault_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

namespace pelmo::sim {
namespace {

// AllFaults, FaultByName and ClearFaultCounters all rely on this table, so a fault left out of it
// could be neither found by name nor cleared.
constexpr Fault kFaults[] = {Fault::kFail,      Fault::kDieHalfway, Fault::kExitNonzero,
                             Fault::kLeaveChild, Fault::kBackground, Fault::kHang,
                             Fault::kCrash,     Fault::kEmptyLog,   Fault::kReadMemFail,
                             Fault::kProbeAbsent};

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
  // "12x" parses as 12 but stops before the x, so the end check rejects it; a number too large for
  // unsigned fails through ec.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return count;
}

[[nodiscard]] bool WriteCount(int fd, unsigned count) {
  const std::string text = std::to_string(count) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

[[nodiscard]] bool Lock(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::span<const Fault> AllFaults() { return kFaults; }

std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kFail: return "fail";
    case Fault::kDieHalfway: return "die-halfway";
    case Fault::kExitNonzero: return "exit-nonzero";
    case Fault::kLeaveChild: return "leave-child";
    case Fault::kBackground: return "background";
    case Fault::kHang: return "hang";
    case Fault::kCrash: return "crash";
    case Fault::kEmptyLog: return "empty-log";
    case Fault::kReadMemFail: return "readmem-fail";
    case Fault::kProbeAbsent: return "probe-absent";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::optional<Fault> FaultByName(std::string_view name) {
  const auto* found = std::find_if(std::begin(kFaults), std::end(kFaults),
                                   [name](Fault f) { return FaultName(f) == name; });
  return found == std::end(kFaults) ? std::nullopt : std::optional<Fault>(*found);
}

std::string FaultCounterPath(const std::string& target, Fault fault) {
  // The fail counter keeps the name it had before there were other faults.
  if (fault == Fault::kFail) return target + ".fail-next";
  return target + ".fault-" + std::string(FaultName(fault));
}

bool SetFaultCounter(const std::string& target, Fault fault, unsigned times) {
  // Opened without O_TRUNC, so the old count survives until the exclusive lock is held.
  const int fd = ::open(FaultCounterPath(target, fault).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = Lock(fd, LOCK_EX) && WriteCount(fd, times);
  // close stands first so that it runs even when locking or writing failed.
  return ::close(fd) == 0 && ok;
}

bool ClearFaultCounters(const std::string& target) {
  bool ok = true;
  for (const Fault fault : kFaults) {
    // A file that cannot be removed does not stop the loop; the remaining counters are still
    // cleared.
    if (std::remove(FaultCounterPath(target, fault).c_str()) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

std::optional<unsigned> ReadFaultCounter(const std::string& target, Fault fault) {
  const int fd = ::open(FaultCounterPath(target, fault).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<unsigned>(0u) : std::nullopt;
  // Shared lock: a take truncates before it writes, and that gap must not read as 0.
  const auto count = Lock(fd, LOCK_SH) ? ReadCount(fd) : std::nullopt;
  ::close(fd);
  return count;
}

bool TakeFault(const std::string& target, Fault fault) {
  // Without O_CREAT a missing counter simply means no fault, and asking leaves no file behind.
  const int fd = ::open(FaultCounterPath(target, fault).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool take = false;
  if (Lock(fd, LOCK_EX)) {
    const auto count = ReadCount(fd);
    if (count && *count > 0) {
      // The fault acts whether or not the lowered count could be stored.
      static_cast<void>(WriteCount(fd, *count - 1));
      take = true;
    }
  }
  ::close(fd);
  return take;
}

}  // namespace pelmo::sim
