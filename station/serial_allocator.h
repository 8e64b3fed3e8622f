#pragma once

#include <memory>

namespace pelmo::station {

/// Hands out serial numbers to the units of a station's lanes. Each serial is held by one unit
/// from Reserve until Commit or Release, so two lanes never get the same one and no lane waits
/// for another's. The seam is kept to these calls so a line-wide allocation can stand behind it.
class SerialAllocator {
 public:
  virtual ~SerialAllocator() = default;
  /// The serial for the next unit, held for it alone; never waits for another lane.
  [[nodiscard]] virtual int Reserve() = 0;
  /// The serial is spent and never handed out again: the unit carries it, or it stands for a
  /// unit that failed after its encoded ID was issued.
  virtual void Commit(int serial) = 0;
  /// The serial comes back: the next Reserve hands it out again (lowest first).
  virtual void Release(int serial) = 0;
  /// The serial the next Reserve gives, for the serial edit.
  [[nodiscard]] virtual int NextFree() const = 0;
  /// Starts again from `serial` (the operator's edit, or after the highest used at start);
  /// serials held at that moment stay with their units.
  virtual void StartAt(int serial) = 0;
};

/// The station's own allocator, in memory, starting at `first`.
[[nodiscard]] std::unique_ptr<SerialAllocator> LocalSerialAllocator(int first);

}  // namespace pelmo::station
