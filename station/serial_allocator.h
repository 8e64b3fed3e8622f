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
/// hold the same one. A station without a record holds them in memory; the others hold them as
/// reservations on the record, so no other station on that record (the line's shared one, or a
/// record file that several station folders name) hands them out either. Which one a station
/// uses is chosen once, from where its record is. Each call may use the lane's own connection to
/// the record (`record`, null when the station keeps none or it cannot be reached now).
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
  /// True when no serial can be held without the record (the line's shared record).
  [[nodiscard]] virtual bool needsRecord() const = 0;
};

/// The allocator of a station that keeps no record: in memory.
[[nodiscard]] std::unique_ptr<SerialAllocator> LocalSerialAllocator();
/// The line's allocator: reservations on the shared record, nothing without it.
[[nodiscard]] std::unique_ptr<SerialAllocator> LineSerialAllocator();
/// The allocator of a record file: reservations in the file, which other station folders may
/// share, and in memory while the file cannot be reached (the station's burns then go to its
/// journal), above every serial the file showed.
[[nodiscard]] std::unique_ptr<SerialAllocator> RecordFileSerialAllocator();

}  // namespace pelmo::station
