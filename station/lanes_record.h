#pragma once

#include <memory>
#include <mutex>

#include "record/record.h"

namespace pelmo::station {

/// The turn a station's lanes take on its record file. Lanes of one process, each with its own
/// connection, met on the file's write lock, where SQLite's busy handler lets no one queue: under
/// load some waited past its time-out and did not start ("database is locked"). Every call of a
/// lane on the file now takes the station's turn first, for as long as the lanes before it need;
/// only other processes meet the file's lock (and its busy time-out).
using LaneRecordTurn = std::mutex;

/// A lane's connection `record` whose every call takes `turn` for its length.
[[nodiscard]] std::unique_ptr<record::Record> TakingTurns(std::unique_ptr<record::Record> record,
                                                          std::shared_ptr<LaneRecordTurn> turn);

}  // namespace pelmo::station
