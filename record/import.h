#pragma once

#include <string>
#include <vector>

#include "record/record.h"

namespace pelmo::record {

/// A burn of an imported file that was not imported, and why.
struct RefusedBurn {
  std::string uuid;    ///< empty when the row has none
  std::string reason;
};

/// What an import did.
struct ImportReport {
  int added = 0;
  int completed = 0;
  int unchanged = 0;
  /// Serials that a unit of the record already carried on another chip: imported all the same,
  /// as facts of the line that "records check" shows.
  std::vector<std::string> clashes;
  std::vector<RefusedBurn> refused;
  /// Why the import stopped before its end; empty when it went through.
  std::string error;
};

/// Why a burn read from another record may not enter this one; empty when it may: a serial
/// outside kFirstSerial-kLastSerial, an outcome the record does not have, a time that is not
/// ISO 8601 with a UTC offset (of the burn or of one of its loader runs), no uuid.
[[nodiscard]] std::string ImportRefusal(const BurnEntry& burn, const std::vector<AttemptRow>& attempts);

/// Writes every burn of the SQLite record file `file` into `target`, each once by its uuid,
/// leaving out (and listing) those ImportRefusal refuses. Only a regular file is read, so a FIFO,
/// a device or a folder fails at once without being opened.
[[nodiscard]] ImportReport ImportFile(Record& target, const std::string& file);

}  // namespace pelmo::record
