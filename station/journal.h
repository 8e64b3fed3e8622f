#pragma once

#include <string>
#include <vector>

#include "record/import.h"
#include "record/record.h"

namespace pelmo::station {

/// A unit whose burn went to the journal, as the station noted it beside the journal: enough to
/// say which unit carries what if the journal itself is lost.
struct JournalledUnit {
  std::string uuid;
  std::string chipId;
  int serial = 0;
  std::string encodedId;
  std::string outcome;  ///< the record's word; "in-progress" until the burn ended
};

/// The journal measured against the station's own note of what it should hold.
struct JournalCheck {
  std::vector<JournalledUnit> expected;  ///< every unit the note names (the latest facts of each)
  std::vector<JournalledUnit> missing;   ///< named by the note, not found in the journal
  int held = 0;                          ///< burns the journal holds
  std::string problem;                   ///< why the journal could not be read; empty when it could
  [[nodiscard]] bool lost() const { return !missing.empty(); }
};

/// What sending the journal did.
struct JournalSend {
  int sent = 0;
  std::vector<record::RefusedBurn> refused;  ///< rows that fail the import checks: kept, never sent
  std::vector<JournalledUnit> lost;          ///< units the journal should hold and does not: nothing sent
  std::string error;                         ///< the record or the journal failed; nothing removed
};

/// The journal of a station: an SQLite record file beside the production record that takes the
/// burns the record could not, until they can be sent. Beside it a small note (one line per fact,
/// appended and flushed to disk before the burn goes on) names each unit put there, so that a
/// journal deleted, emptied or damaged is found rather than read as "nothing kept".
class Journal {
 public:
  explicit Journal(std::string path);

  [[nodiscard]] const std::string& path() const { return m_path; }
  /// The note of the units put into the journal.
  [[nodiscard]] std::string notePath() const { return m_path + ".units"; }

  /// Notes the unit's facts as they are now; the error text when they could not be flushed.
  [[nodiscard]] std::string Note(const JournalledUnit& unit) const;
  /// Reads the note and the journal, touching neither.
  [[nodiscard]] JournalCheck Check() const;
  /// Sends every burn of the journal into `record` (the station's burns still in progress there
  /// first marked interrupted), each once by its uuid; rows that fail the import checks stay.
  /// When everything went, the journal and its note are removed. A journal short of a unit its
  /// note names sends nothing: an engineer decides (`AcceptLoss`).
  [[nodiscard]] JournalSend SendTo(record::Record& record, const std::string& station) const;
  /// The engineer's answer to a lost journal: every unit the note names that the journal lacks is
  /// written into `record` from the note (interrupted, with its chip, serial and encoded ID), the
  /// damaged journal is moved aside ("<journal>.damaged-<time>") and what it still held is sent.
  [[nodiscard]] JournalSend AcceptLoss(record::Record& record, const std::string& station) const;

 private:
  std::string m_path;
};

/// The units for a message, in any language: "CHIP SERIAL ENCODED-ID" each ("-" for no encoded
/// ID), separated by "; ".
[[nodiscard]] std::string UnitsText(const std::vector<JournalledUnit>& units);

}  // namespace pelmo::station
