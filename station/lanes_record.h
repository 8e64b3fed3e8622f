#pragma once

#include <memory>
#include <mutex>

#include "record/record.h"

namespace pelmo::station {

/// One connection to the station's record file, which its lanes use in turn. Lanes of one
/// process that each held a connection of their own met on the file's write lock, where SQLite's
/// busy handler lets no one queue: under load some waited past its time-out and did not start
/// ("database is locked"), and each connection kept its own page cache. Here a lane waits on
/// the turn instead, for as long as the lanes before it need; only other processes meet the
/// file's lock (and its busy time-out).
class LaneRecordTurn {
 public:
  explicit LaneRecordTurn(std::unique_ptr<record::Record> record) : m_record(std::move(record)) {}

  /// A lane's view of the connection: every call takes the turn for its length.
  [[nodiscard]] static std::unique_ptr<record::Record> LaneView(std::shared_ptr<LaneRecordTurn> turn);

  /// True once a call through a view failed: the next lane to open the record opens a new
  /// connection (lanes still holding this one keep it until they let it go).
  [[nodiscard]] bool failed() const;

 private:
  friend class LaneRecordView;
  std::unique_ptr<record::Record> m_record;
  mutable std::mutex m_turn;
  bool m_failed = false;  // under m_turn
};

}  // namespace pelmo::station
