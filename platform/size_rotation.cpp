#include "platform/size_rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pelmo::platform {
namespace {

std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

std::string Why(const std::string& what, int error) { return what + ": " + std::strerror(error); }

/// Holds an open descriptor and its lock until the end of the scope.
class LockedFile {
 public:
  explicit LockedFile(int fd) : m_fd(fd) {}
  ~LockedFile() {
    if (m_fd >= 0) ::close(m_fd);  // also drops the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

 private:
  int m_fd;
};

}  // namespace

RotationResult RotateBySize(const std::string& path, const SizeRotation& rotation) {
  RotationResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) result.error = Why("cannot open " + path, errno);
    return result;
  }
  const LockedFile held(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    result.error = Why("cannot lock " + path, errno);
    return result;
  }

  // The size of the file this descriptor holds; and whether the name still leads to it, since
  // another rotator may have moved it while this one waited for the lock.
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0) {
    result.error = Why("cannot read the size of " + path, errno);
    return result;
  }
  if (::stat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) return result;
  if (static_cast<std::uintmax_t>(opened.st_size) < rotation.maxBytes) return result;

  if (rotation.keep <= 0) {
    if (::unlink(path.c_str()) != 0) {
      result.error = Why("cannot remove " + path, errno);
      return result;
    }
    result.rotated = true;
    return result;
  }
  // Oldest first, so that no kept file is overwritten before it has moved on; rename() drops
  // the one past `keep`.
  for (int n = rotation.keep - 1; n >= 1; --n) {
    if (std::rename(Numbered(path, n).c_str(), Numbered(path, n + 1).c_str()) != 0 && errno != ENOENT) {
      result.error = Why("cannot move " + Numbered(path, n), errno);
      return result;
    }
  }
  if (std::rename(path.c_str(), Numbered(path, 1).c_str()) != 0) {
    result.error = Why("cannot move " + path, errno);
    return result;
  }
  result.rotated = true;
  return result;
}

}  // namespace pelmo::platform
