#pragma once

#include <memory>
#include <string>
#include <vector>

#include "record/record.h"
#include "station/reports.h"
#include "station/station_ui.h"

namespace pelmo::station {

/// Who and what writes a burn into the production record.
struct RecordContext {
  std::string station;         ///< host name + ":" + station folder
  std::string programVersion;
  std::string osUser;
  /// Where a burn's rows wait when the shared record goes away during the burn; empty: nowhere.
  std::string pendingPath;
};

/// Writes one burn into the production record as it goes: the row before the probe is touched,
/// the chip as soon as it is read, the binding (serial, chip, encoded ID) as soon as the server
/// answers, each loader run, the moment the unit carries its serial, the end. Never a password.
/// When the record fails after the row was written, the burn's rows, the ones written so far
/// included, go to the journal (the pending file) until they can be sent, and the operator is
/// told once; a write is never only traced.
class BurnRecorder {
 public:
  BurnRecorder(record::Record& record, RecordContext context);

  /// Writes the burn's row as in progress; the error text when the record refuses it.
  [[nodiscard]] std::string Begin(const BurnReport& report, const std::string& operatorName);
  /// Says failures of the record to `ui` (the first one, in a box).
  void TellFailuresTo(StationUi& ui) { m_ui = &ui; }
  /// The operator was told in a box that `file` could not be written for want of room: a write
  /// of a record file on that same disk that fails from here on is said in the log, not in a
  /// second box about the same full disk.
  void DiskFullTold(const std::string& file) { m_fullDiskFile = file; }
  /// True once DiskFullTold was called: what the press cannot write goes to the log.
  [[nodiscard]] bool diskFullTold() const { return !m_fullDiskFile.empty(); }
  /// The chip identity was read (the serial it takes so far).
  void Chip(const std::string& chipId, int serial);
  /// The server is about to be asked for the encoded ID of the burn's serial and chip: written
  /// first, so that a station cut off while it waits never offers that serial to another chip.
  /// False when neither the record nor the journal took it: the server must not be asked.
  [[nodiscard]] bool IdRequested();
  /// The server refused the request (or never received it): the serial was not issued.
  void IdNotIssued();
  /// The server issued `encodedId` for (serial, chip): written before anything of it reaches the
  /// unit. False when neither the record nor the journal took it: the ID image must not be flashed.
  [[nodiscard]] bool Bind(int serial, const std::string& encodedId);
  /// Adds one loader run of an image.
  void Attempt(const std::string& image, const AttemptReport& run);
  /// The ID image is on the unit: its serial is used from now on.
  void SerialUsed();
  /// Completes the row from the report.
  void Finish(const BurnReport& report);
  /// True when a write after `Begin` failed (the next burn finds out when it begins).
  [[nodiscard]] bool failed() const { return m_failed; }
  /// True once the unit carries the burn's serial.
  [[nodiscard]] bool serialUsed() const { return m_row.serialUsed; }
  /// True when the burn's rows went to the pending file.
  [[nodiscard]] bool keptLocally() const { return m_pending != nullptr; }
  /// The journal the burn's rows went to; null while they go to the record.
  [[nodiscard]] record::Record* journal() const { return m_pending.get(); }
  /// True when a write reached neither the record nor the journal.
  [[nodiscard]] bool lost() const { return m_lost; }
  /// The burn as written so far (for a station that must keep it until it can be written).
  [[nodiscard]] const record::BurnRow& row() const { return m_row; }
  [[nodiscard]] const std::vector<record::AttemptRow>& attempts() const { return m_attempts; }

 private:
  void Fill(const BurnReport& report);
  /// Handles the result of a write; true when it is in the record or the journal.
  bool Note(const record::Status& status, const char* what);
  /// Moves the burn to the pending file after the shared record failed; true when it is there.
  bool KeepLocally();
  /// Notes the unit's facts beside the journal; false when they could not be flushed.
  bool NoteKept();
  /// The record the burn writes to now.
  record::Record& Target();
  /// True when the record is a file on the disk the operator was told is full.
  [[nodiscard]] bool OnTheFullDisk() const;

  record::Record& m_record;
  RecordContext m_context;
  record::BurnRow m_row;
  std::vector<record::AttemptRow> m_attempts;   // written so far, for the pending file
  std::unique_ptr<record::Record> m_pending;
  bool m_begun = false;
  bool m_failed = false;
  bool m_lost = false;
  StationUi* m_ui = nullptr;
  std::string m_fullDiskFile;  // the file whose full disk the operator was told of; empty: none
};

/// The record's word for a burn's outcome.
[[nodiscard]] record::Outcome RecordOutcome(BurnOutcome outcome);

}  // namespace pelmo::station
