#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "record/record.h"
#include "station/serial_allocator.h"
#include "station/station_ui.h"

namespace pelmo::station {

/// A serial held for one unit, from the press to the end of its burn.
struct UnitClaim {
  record::SerialHolder holder;  ///< the station and lane the unit is burned on
  int serial = 0;               ///< the serial the unit takes now
  bool typed = false;           ///< the operator typed it (never replaced by another)
  bool held = false;            ///< the allocator holds it for this unit
  std::string chipId;           ///< set once the unit is admitted
  /// No serial of the range is left for the unit (`serial` is past its end): the burn stops.
  [[nodiscard]] bool usedUp() const { return !typed && serial > record::kLastSerial; }
};

/// What the book says of a unit once its chip is known.
struct Admission {
  enum class Verdict {
    Admitted,      ///< go on with `UnitClaim::serial` (replaced when the proposed one was bound elsewhere)
    SerialBound,   ///< the typed serial is bound to `boundChip`: nothing may be flashed
    ChipBusy,      ///< the chip is being burned on lane `busyLane` (of station `busyStation`, when set)
    RecordError,   ///< the record could not say whom the serial is bound to (`error`)
    UsedUp,        ///< the proposed serial is bound elsewhere and no later one is left in the range
    KeepsSerial,   ///< the operator typed another serial for a chip that carries one, and kept it
  };
  Verdict verdict = Verdict::Admitted;
  std::string boundChip;
  int suggested = 0;  ///< SerialBound: the next free serial
  int busyLane = 0;
  /// ChipBusy on another station of the same record: that station's name; empty for a lane of this one.
  std::string busyStation;
  std::string error;
  /// The serial the chip held before this burn (carried, or issued to it): the unit takes it
  /// again unless the operator typed another one and confirmed it.
  std::optional<record::ChipSerial> own;
  /// The operator confirmed a new serial for a chip that carries `own`.
  bool reserialised = false;
};

/// What a finished burn did to its unit's identity.
struct UnitOutcome {
  bool carried = false;   ///< the ID image passed: the unit carries the serial
  bool issued = false;    ///< the server issued an encoded ID for (serial, chip)
  bool recorded = true;   ///< that binding is in the record or its journal
  bool takenElsewhere = false;  ///< the server issued the serial to another chip: never offered again
};

/// The station's one owner of what its units are and carry. It hands out serials over the
/// serial allocator (local or line-wide, chosen once), admits a unit once its chip is known
/// (a serial bound to another chip is never used again: the proposed one is replaced, a typed one
/// refused; one chip is never burned on two lanes at once, nor on two stations of one record),
/// settles the serial at the end, and is
/// the one place that tells the front ends the serial to show.
///
/// The serial rule: once the server issued an encoded ID for (serial, chip), the serial is bound
/// to that chip for good. The same chip may take it again (rework); no other chip ever does.
class UnitBook {
 public:
  explicit UnitBook(std::unique_ptr<SerialAllocator> serials);

  /// True when no serial can be held without the record (the line's shared record).
  [[nodiscard]] bool needsRecord() const { return m_serials->needsRecord(); }
  /// The serial the next unit is offered (the serial edit): what lane 1 takes at its next press.
  [[nodiscard]] int proposed() const;
  /// The operator's serial: `typed` when changed by hand (a CLI number, an edited edit); a number
  /// other than the proposed one is the operator's too. It starts the count anew; the proposed
  /// one handed back unchanged changes nothing.
  void SetSerial(int serial, bool typed);
  /// Offers `serial` next (at start: after the highest bound one) and shows it.
  void Propose(int serial, StationUi& ui);

  /// Holds a serial for a unit of `holder`, before the burn starts; the error text when none
  /// could be held (the burn then does not start).
  [[nodiscard]] record::Result<UnitClaim> Claim(record::Record* record, const record::SerialHolder& holder);
  /// The unit's chip is known: admits it, with the proposed serial replaced by the next free one
  /// when it is bound to another chip (a log line, and the edit shows it), or refuses it.
  [[nodiscard]] Admission Admit(UnitClaim& claim, const std::string& chipId, record::Record* record, StationUi& ui);
  /// The burn has ended: the serial is spent when bound for good and unknown to the record, kept
  /// for the same unit otherwise; the chip is free for other lanes again; the edit shows what
  /// comes next. Gives the serial proposed next.
  int Settle(UnitClaim& claim, const UnitOutcome& outcome, record::Record* record, StationUi& ui);

 private:
  // The next free serial above every bound one, with m_mutex held.
  int NextFreeLocked(record::Record* record);
  // True when the serial is bound to a chip (or the record cannot say), with m_mutex held.
  bool BoundLocked(int serial, record::Record* record);
  // The serial the chip holds (record, else this process's own bindings), with m_mutex held.
  record::Result<std::optional<record::ChipSerial>> OwnSerialLocked(const std::string& chipId, record::Record* record);
  int ProposedLocked() const;

  std::unique_ptr<SerialAllocator> m_serials;
  mutable std::mutex m_mutex;
  int m_next = record::kFirstSerial;                ///< the lowest serial not yet offered since the last start
  std::set<int> m_returned;            ///< given back, never issued: the next unit of any lane takes it
  std::map<int, int> m_kept;           ///< lane -> the serial issued to its unit that failed: its rework takes it
  std::optional<int> m_typed;          ///< the operator's serial, until a unit claims it
  std::map<int, std::string> m_bound;  ///< bindings issued by this process (also those no record took)
  std::map<std::string, int> m_chips;  ///< chips being burned -> their lane
};

}  // namespace pelmo::station
