#include "station/serial_allocator.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace pelmo::station {
namespace {

class LocalAllocator final : public SerialAllocator {
 public:
  record::Result<int> Hold(record::Record*, const record::SerialHolder& holder, int serial, HoldMode mode) override {
    const std::lock_guard lock(m_mutex);
    if (mode == HoldMode::NextFrom) serial = FirstFree(serial);
    if (const auto held = m_held.find(serial); held != m_held.end() && held->second != holder.lane) {
      return {serial, "serial " + std::to_string(serial) + " is being burned on lane " + std::to_string(held->second)};
    }
    m_held[serial] = holder.lane;
    return {serial, ""};
  }

  std::string Commit(record::Record*, const record::SerialHolder&, int serial) override {
    const std::lock_guard lock(m_mutex);
    m_held.erase(serial);
    return {};
  }

  std::string Release(record::Record*, const record::SerialHolder&, int serial) override {
    const std::lock_guard lock(m_mutex);
    m_held.erase(serial);
    return {};
  }

  int Peek(record::Record*, int serial) override {
    const std::lock_guard lock(m_mutex);
    return FirstFree(serial);
  }

  [[nodiscard]] bool needsRecord() const override { return false; }

 private:
  int FirstFree(int serial) const {
    while (m_held.contains(serial)) ++serial;
    return serial;
  }

  std::mutex m_mutex;
  std::map<int, int> m_held;  // serial -> the lane whose unit holds it
};

// Every call is one short transaction on the shared record under its serial lock, so no two
// stations or lanes of the line hold the same serial.
class LineAllocator final : public SerialAllocator {
 public:
  record::Result<int> Hold(record::Record* record, const record::SerialHolder& holder, int serial,
                           HoldMode mode) override {
    if (!record) return {serial, "the line's record is not open"};
    if (mode == HoldMode::NextFrom) return record->ReserveNextSerial(holder, serial);
    return {serial, record->ReserveSerial(serial, holder).error};
  }

  std::string Commit(record::Record* record, const record::SerialHolder& holder, int serial) override {
    return record ? record->CommitSerial(serial, holder).error : "the line's record is not open";
  }

  std::string Release(record::Record* record, const record::SerialHolder& holder, int serial) override {
    return record ? record->ReleaseSerial(serial, holder).error : "the line's record is not open";
  }

  int Peek(record::Record* record, int serial) override {
    if (!record) return serial;
    const auto next = record->NextFreeSerial(serial);
    return next.ok() ? next.value : serial;
  }

  [[nodiscard]] bool needsRecord() const override { return true; }
};

// A record file takes reservations like the line's record, under the file's write lock (BEGIN
// IMMEDIATE), so stations whose folders name one file never hold one serial twice. While the
// file is locked past its deadline the station goes on from memory, as its burns go to the
// journal: a serial held then is above every one the file showed, and the file learns it when
// the journal reaches it.
class RecordFileAllocator final : public SerialAllocator {
 public:
  record::Result<int> Hold(record::Record* record, const record::SerialHolder& holder, int serial,
                           HoldMode mode) override {
    const std::lock_guard lock(m_mutex);
    ReleaseLeftOver(record);
    if (mode == HoldMode::Exactly) {
      if (const auto held = m_held.find(serial); held != m_held.end() && held->second.lane != holder.lane) {
        return {serial, "serial " + std::to_string(serial) + " is being burned on lane " +
                            std::to_string(held->second.lane)};
      }
      if (!record) return Keep(serial, holder.lane, false);
      const auto reserved = record->ReserveSerial(serial, holder);
      if (!reserved.ok()) return {serial, reserved.error};
      return Keep(serial, holder.lane, true);
    }
    if (!record) return Keep(FirstFreeInMemory(std::max(serial, m_seen), holder.lane), holder.lane, false);
    // A serial held in memory while the file was away is not in the file: the file's next free one
    // may be it, and then the one after is taken.
    for (serial = FirstFreeInMemory(serial, holder.lane);;) {
      const auto reserved = record->ReserveNextSerial(holder, serial);
      if (!reserved.ok()) return reserved;
      if (const auto held = m_held.find(reserved.value); held == m_held.end() || held->second.lane == holder.lane) {
        return Keep(reserved.value, holder.lane, true);
      }
      (void)record->ReleaseSerial(reserved.value, holder);
      serial = FirstFreeInMemory(reserved.value + 1, holder.lane);
    }
  }

  std::string Commit(record::Record* record, const record::SerialHolder& holder, int serial) override {
    const std::lock_guard lock(m_mutex);
    const auto held = m_held.find(serial);
    const bool inRecord = held != m_held.end() && held->second.inRecord;
    if (held != m_held.end()) m_held.erase(held);
    // Held in memory only: the file has no reservation to settle.
    if (!inRecord) return {};
    return record ? record->CommitSerial(serial, holder).error : "the record file cannot be reached";
  }

  // A reservation the file could not take back now is given back when it can be reached again:
  // the serial is free for this station's own units at once, and for the others after that.
  std::string Release(record::Record* record, const record::SerialHolder& holder, int serial) override {
    const std::lock_guard lock(m_mutex);
    const auto held = m_held.find(serial);
    if (held == m_held.end()) return {};
    const bool inRecord = held->second.inRecord;
    m_held.erase(held);
    if (!inRecord) return {};
    if (!record || !record->ReleaseSerial(serial, holder).ok()) m_unreleased.emplace(serial, holder);
    return {};
  }

  int Peek(record::Record* record, int serial) override {
    const std::lock_guard lock(m_mutex);
    ReleaseLeftOver(record);
    if (record) {
      if (const auto next = record->NextFreeSerial(serial); next.ok()) serial = next.value;
    } else {
      serial = std::max(serial, m_seen);
    }
    while (m_held.contains(serial)) ++serial;
    return serial;
  }

  [[nodiscard]] bool needsRecord() const override { return false; }

 private:
  struct Holding {
    int lane = 0;
    bool inRecord = false;  ///< reserved in the file, not only in memory
  };

  record::Result<int> Keep(int serial, int lane, bool inRecord) {
    m_held[serial] = {lane, inRecord};
    if (inRecord) m_seen = std::max(m_seen, serial + 1);
    return {serial, ""};
  }

  void ReleaseLeftOver(record::Record* record) {
    if (!record) return;
    for (auto it = m_unreleased.begin(); it != m_unreleased.end();) {
      // Held again meanwhile by a unit of this station: the reservation is that unit's now.
      const auto held = m_held.find(it->first);
      if (held != m_held.end() || record->ReleaseSerial(it->first, it->second).ok()) {
        if (held != m_held.end()) held->second.inRecord = held->second.lane == it->second.lane;
        it = m_unreleased.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The first serial from `serial` on that no other lane holds in memory.
  int FirstFreeInMemory(int serial, int lane) const {
    for (auto held = m_held.find(serial); held != m_held.end() && held->second.lane != lane; held = m_held.find(serial)) {
      ++serial;
    }
    return serial;
  }

  std::mutex m_mutex;
  std::map<int, Holding> m_held;  // serial -> the lane whose unit holds it
  int m_seen = 0;              // above every serial this station reserved in the file
  std::map<int, record::SerialHolder> m_unreleased;  // reservations to give back to the file
};

}  // namespace

std::unique_ptr<SerialAllocator> LocalSerialAllocator() { return std::make_unique<LocalAllocator>(); }
std::unique_ptr<SerialAllocator> LineSerialAllocator() { return std::make_unique<LineAllocator>(); }
std::unique_ptr<SerialAllocator> RecordFileSerialAllocator() { return std::make_unique<RecordFileAllocator>(); }

}  // namespace pelmo::station
