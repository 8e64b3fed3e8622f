#include "station/serial_allocator.h"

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

  [[nodiscard]] bool lineWide() const override { return false; }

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

  [[nodiscard]] bool lineWide() const override { return true; }
};

}  // namespace

std::unique_ptr<SerialAllocator> LocalSerialAllocator() { return std::make_unique<LocalAllocator>(); }
std::unique_ptr<SerialAllocator> LineSerialAllocator() { return std::make_unique<LineAllocator>(); }

}  // namespace pelmo::station
