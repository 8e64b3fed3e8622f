/*
 * Holds the write lock through an open immediate transaction, and rolls back and closes to give it
 * up. One mutex covers handle, flag and error text; between calls the handle is open only while
 * the lock is held.
 */
#include "tools/soak/record_lock.h"

#include <sqlite3.h>

namespace pelmo::soak {

RecordLock::~RecordLock() {
  Release();
  if (m_db) sqlite3_close(m_db);
}

bool RecordLock::Take() {
  const std::lock_guard lock(m_mutex);
  if (m_held) return true;
  if (!m_db && sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle to close; its message is copied first, as closing
    // frees it.
    m_error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  // With no busy timeout set, a lock held elsewhere fails this at once.
  if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    m_error = sqlite3_errmsg(m_db);
    sqlite3_close(m_db);
    m_db = nullptr;
    return false;
  }
  m_held = true;
  return true;
}

void RecordLock::Release() {
  const std::lock_guard lock(m_mutex);
  if (!m_held) return;
  (void)sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  // Closed with the lock, as the other program would end: no descriptor outlives the fault.
  sqlite3_close(m_db);
  m_db = nullptr;
  m_held = false;
}

bool RecordLock::held() const {
  const std::lock_guard lock(m_mutex);
  return m_held;
}

std::string RecordLock::error() const {
  const std::lock_guard lock(m_mutex);
  return m_error;
}

}  // namespace pelmo::soak
