/*
 * Opens the folder and locks that descriptor with flock, keeping it open because closing it drops
 * the lock.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pelmo::platform {

FolderLock::FolderLock(const std::string& folder) {
  m_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return;
  if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
    m_held = true;
    return;
  }
  // Any other flock error leaves both flags false.
  m_busy = errno == EWOULDBLOCK;
}

FolderLock::~FolderLock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace pelmo::platform
