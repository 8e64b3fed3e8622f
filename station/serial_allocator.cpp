#include "station/serial_allocator.h"

#include <mutex>
#include <set>

namespace pelmo::station {
namespace {

class LocalAllocator final : public SerialAllocator {
 public:
  explicit LocalAllocator(int first) : m_floor(first), m_next(first) {}

  int Reserve() override {
    const std::lock_guard lock(m_mutex);
    int serial = 0;
    if (!m_returned.empty()) {
      serial = *m_returned.begin();
      m_returned.erase(m_returned.begin());
    } else {
      serial = NextUnheld();
      m_next = serial + 1;
    }
    m_held.insert(serial);
    return serial;
  }

  void Commit(int serial) override {
    const std::lock_guard lock(m_mutex);
    m_held.erase(serial);
  }

  void Release(int serial) override {
    const std::lock_guard lock(m_mutex);
    m_held.erase(serial);
    // A serial from before the operator's last edit stays behind it.
    if (serial >= m_floor && serial < m_next) m_returned.insert(serial);
  }

  int NextFree() const override {
    const std::lock_guard lock(m_mutex);
    return m_returned.empty() ? NextUnheld() : *m_returned.begin();
  }

  void StartAt(int serial) override {
    const std::lock_guard lock(m_mutex);
    m_floor = serial;
    m_next = serial;
    m_returned.clear();
  }

 private:
  // The first serial from m_next on that no unit holds.
  int NextUnheld() const {
    int serial = m_next;
    while (m_held.contains(serial)) ++serial;
    return serial;
  }

  mutable std::mutex m_mutex;
  int m_floor;               // where the last StartAt began
  int m_next;                // the lowest serial never handed out since then
  std::set<int> m_returned;  // handed out and released, below m_next
  std::set<int> m_held;      // with a unit now
};

}  // namespace

std::unique_ptr<SerialAllocator> LocalSerialAllocator(int first) { return std::make_unique<LocalAllocator>(first); }

}  // namespace pelmo::station
