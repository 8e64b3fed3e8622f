#pragma once

#include <string>

#include "record/record.h"
#include "station/reports.h"

namespace pelmo::station {

/// Who and what writes a burn into the production record.
struct RecordContext {
  std::string station;         ///< host name + ":" + station folder
  std::string programVersion;
  std::string osUser;
};

/// Writes one burn into the production record as it goes: the row before the probe is touched,
/// each loader run, the moment the unit carries its serial, the end. Never a password.
class BurnRecorder {
 public:
  BurnRecorder(record::Record& record, RecordContext context);

  /// Writes the burn's row as in progress; the error text when the record refuses it.
  [[nodiscard]] std::string Begin(const BurnReport& report, const std::string& operatorName);
  /// Adds one loader run of an image.
  void Attempt(const std::string& image, const AttemptReport& run);
  /// The ID image is on the unit: its serial is used from now on.
  void SerialUsed();
  /// Completes the row from the report.
  void Finish(const BurnReport& report);
  /// True when a write after `Begin` failed (the next burn finds out when it begins).
  [[nodiscard]] bool failed() const { return m_failed; }

 private:
  void Fill(const BurnReport& report);
  void Note(const record::Status& status, const char* what);

  record::Record& m_record;
  RecordContext m_context;
  record::BurnRow m_row;
  bool m_begun = false;
  bool m_failed = false;
};

/// The record's word for a burn's outcome.
[[nodiscard]] record::Outcome RecordOutcome(BurnOutcome outcome);

}  // namespace pelmo::station
