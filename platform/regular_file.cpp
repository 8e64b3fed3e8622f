/*
 * Opens the path first and judges the open descriptor with fstat, so the file that was checked is
 * also the file that is read. ReadRegularFile builds on OpenRegularFile, and failed system calls
 * come back as text in the result.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmo::platform {
namespace {

std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

RegularFile::~RegularFile() {
  if (fd >= 0) ::close(fd);
}

RegularFile OpenRegularFile(const std::string& path) {
  RegularFile file;
  // O_NONBLOCK: opening a FIFO without a writer, or a terminal, returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    file.error = path + ": cannot be read (" + std::strerror(errno) + ")";
    return file;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is built before close(), which may overwrite errno.
    file.error = path + ": cannot be read (" + std::strerror(errno) + ")";
    ::close(fd);
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.error = path + ": is " + KindOf(st.st_mode) + ", not a regular file";
    ::close(fd);
    return file;
  }
  // A regular file never blocks; the flag goes so that reads behave as for any file.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Ownership passes to the result only here, so the earlier refusals close fd themselves and
  // leave ok() false.
  file.fd = fd;
  return file;
}

FileBytes ReadRegularFile(const std::string& path, std::uintmax_t maxBytes) {
  FileBytes out;
  const RegularFile file = OpenRegularFile(path);
  if (!file.ok()) {
    out.error = file.error;
    return out;
  }
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = path + ": cannot be read (" + std::strerror(errno) + ")";
      out.bytes.clear();
      return out;
    }
    if (got == 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(got));
    // Counts the bytes read instead of relying on st_size, so a file that grows meanwhile is still
    // limited. With a limit of 10000, reads of 8192 and 1808 bytes pass, while one more byte is
    // refused.
    if (out.bytes.size() > maxBytes) {
      out.error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

}  // namespace pelmo::platform
