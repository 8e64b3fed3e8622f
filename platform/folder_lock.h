#pragma once

#include <string>

namespace pelmo::platform {

/// An exclusive lock on a folder, held for the object's life: one station process per station
/// folder. The lock is on the folder itself, so a read-only folder can be locked too, and the
/// kernel drops it when the process ends in any way.
class FolderLock {
 public:
  /// Tries to lock `folder` without waiting.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  /// True when this object holds the lock.
  [[nodiscard]] bool held() const { return m_held; }
  /// True when another process holds it (as opposed to a folder that cannot be opened).
  [[nodiscard]] bool busy() const { return m_busy; }

 private:
  int m_fd = -1;
  bool m_held = false;
  bool m_busy = false;
};

}  // namespace pelmo::platform
