#pragma once

#include <memory>

#include "record/record.h"

namespace pelmo::station {

/// How a serial is held for a unit.
enum class HoldMode {
  Exactly,   ///< this serial (the operator typed it, or the unit takes its own serial again)
  NextFrom,  ///< the first free serial from this one on
};

/// Holds serial numbers for the units of a station's lanes, so that two units being burned never
/// hold the same one. The station's own allocator holds them in memory (the station's record is
/// its own, behind the folder lock); the line-wide one holds them as reservations on the line's
/// shared record, so no other station of the line hands them out either. Which one a station
/// uses is chosen once, from where its record is. Each call may use the lane's own connection to
/// the record (`record`, null when the station keeps none).
class SerialAllocator {
 public:
  virtual ~SerialAllocator() = default;
  /// Holds a serial for the unit of `holder`; the serial held, or why none could be.
  [[nodiscard]] virtual record::Result<int> Hold(record::Record* record, const record::SerialHolder& holder,
                                                 int serial, HoldMode mode) = 0;
  /// The serial is bound for good (a unit carries it, or its encoded ID was issued): it is never
  /// handed out again. The error text when the record could not be told.
  virtual std::string Commit(record::Record* record, const record::SerialHolder& holder, int serial) = 0;
  /// The serial is free again (no chip is bound to it). The error text when the record could not
  /// be told (the reservation then stays: a serial skipped, never one given twice).
  virtual std::string Release(record::Record* record, const record::SerialHolder& holder, int serial) = 0;
  /// The serial a NextFrom hold from `serial` would give now, holding nothing (for the edit).
  [[nodiscard]] virtual int Peek(record::Record* record, int serial) = 0;
  /// True for the line-wide allocator.
  [[nodiscard]] virtual bool lineWide() const = 0;
};

/// The station's own allocator, in memory.
[[nodiscard]] std::unique_ptr<SerialAllocator> LocalSerialAllocator();
/// The line's allocator: reservations on the shared record.
[[nodiscard]] std::unique_ptr<SerialAllocator> LineSerialAllocator();

}  // namespace pelmo::station
