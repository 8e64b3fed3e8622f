#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace pelmo::platform {
namespace {

// A name no other writer in this folder picks: hidden, with the process id, a counter and
// a random part.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 random{std::random_device{}()};
  const std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                           "-" + std::to_string(counter++) + "-" + std::to_string(random());
  return target.parent_path() / name;
}

std::string Reason(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : m_target(std::move(target)) {}

AtomicFile::~AtomicFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_temp.empty() && !m_committed) ::unlink(m_temp.c_str());
}

bool AtomicFile::Open() {
  if (m_fd >= 0) return true;
  if (m_target.filename().empty()) {
    m_error = "no file name in " + m_target.string();
    return false;
  }
  // The file replaces the old one only where the old one could have been written in place.
  // A link is never written through: in a shared folder it would send the bytes elsewhere.
  struct stat old {};
  m_replacing = ::lstat(m_target.c_str(), &old) == 0;
  if (m_replacing && S_ISLNK(old.st_mode)) {
    m_error = m_target.string() + " is a symbolic link";
    return false;
  }
  if (m_replacing && !S_ISREG(old.st_mode)) {
    m_error = m_target.string() + " is not a regular file";
    return false;
  }
  if (m_replacing && ::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0) {
    m_errno = errno;
    m_error = Reason("cannot replace", m_target);
    return false;
  }
  m_oldMode = old.st_mode & 07777;
  for (int tries = 0; tries < 16; ++tries) {
    const auto temp = TemporaryNameFor(m_target);
    m_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd >= 0) {
      m_temp = temp;
      return true;
    }
    if (errno != EEXIST) break;
  }
  m_errno = errno;
  m_error = Reason("cannot create a file beside", m_target);
  return false;
}

bool AtomicFile::Write(std::string_view bytes) {
  if (!Open()) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      m_errno = errno;
      m_error = Reason("cannot write", m_temp);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool AtomicFile::Commit() {
  if (!Open()) return false;
  bool ok = !m_replacing || ::fchmod(m_fd, m_oldMode) == 0;
  if (ok) ok = ::fsync(m_fd) == 0;
  if (!ok) m_errno = errno;
  if (::close(m_fd) != 0 && ok) {
    ok = false;
    m_errno = errno;
  }
  m_fd = -1;
  if (!ok) {
    errno = m_errno;
    m_error = Reason("cannot finish", m_temp);
    return false;
  }
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    m_errno = errno;
    m_error = Reason("cannot replace", m_target);
    return false;
  }
  m_committed = true;
  SyncFolder(m_target.parent_path());
  return true;
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
  AtomicFile file(target);
  return file.Write(bytes) && file.Commit();
}

// Makes the rename itself survive a power cut; a folder that refuses fsync changes nothing.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string AppendDurably(const std::filesystem::path& file, std::string_view bytes) {
  const bool existed = std::filesystem::exists(file);
  // Never blocks on a FIFO put in its place, and never follows a link out of the folder.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
  if (fd < 0) return Reason("cannot open", file);
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = file.string() + ": not a regular file";
  } else {
    std::size_t done = 0;
    while (done < bytes.size() && error.empty()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = Reason("cannot write", file);
      else done += static_cast<std::size_t>(n);
    }
    if (error.empty() && ::fsync(fd) != 0) error = Reason("cannot sync", file);
  }
  ::close(fd);
  if (error.empty() && !existed) SyncFolder(file.parent_path());
  return error;
}

}  // namespace pelmo::platform
