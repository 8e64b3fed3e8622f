#pragma once

#include <mutex>
#include <string>

struct sqlite3;

namespace pelmo::soak {

/// Another program's hold on the record: a connection of its own that takes the write lock
/// (`BEGIN IMMEDIATE`) and keeps it until released, as a line engineer's query tool left open
/// would; the connection is closed with the lock. Take and Release may be called from different
/// threads.
class RecordLock {
 public:
  explicit RecordLock(std::string path) : m_path(std::move(path)) {}
  ~RecordLock();
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  /// Takes the write lock; false (with `error()`) when the record cannot be opened or locked.
  bool Take();
  /// Gives the lock back, if held.
  void Release();
  [[nodiscard]] bool held() const;
  [[nodiscard]] std::string error() const;

 private:
  std::string m_path;
  mutable std::mutex m_mutex;
  sqlite3* m_db = nullptr;
  bool m_held = false;
  std::string m_error;
};

}  // namespace pelmo::soak
