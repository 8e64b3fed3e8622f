/*
 * Each step of a burn updates an in-memory row first, then writes that step to the record Target()
 * picks and passes the status to Note(). When a write to the shared record fails, Note() copies
 * the row and the loader runs so far into the journal; once that succeeds, later writes go there.
 * Because that copy comes from memory, a step must be in the row before its write is tried.
 * Begin() has to succeed first: until then the other steps write nothing, and IdRequested() and
 * Bind() answer true.
 */
#include "station/burn_recorder.h"

#include <filesystem>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/disk_space.h"
#include "platform/trace.h"
#include "station/journal.h"
#include "record/identity.h"
#include "text/hex_text.h"

namespace pelmo::station {

record::Outcome RecordOutcome(BurnOutcome outcome) {
  switch (outcome) {
    case BurnOutcome::Verified: return record::Outcome::Verified;
    case BurnOutcome::NotVerified: return record::Outcome::NotVerified;
    case BurnOutcome::FlashFailed: return record::Outcome::FlashFailed;
    case BurnOutcome::IdFailed: return record::Outcome::IdFailed;
    case BurnOutcome::Interrupted: return record::Outcome::Interrupted;
    // A burn the station stopped before flashing: a refusal.
    case BurnOutcome::NotStarted:
    case BurnOutcome::Refused: return record::Outcome::Refused;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new outcome is left unmapped.
  return record::Outcome::Refused;
}

BurnRecorder::BurnRecorder(record::Record& record, RecordContext context)
    : m_record(record), m_context(std::move(context)) {}

// Runs at both ends of the burn and overwrites what Chip() and Bind() stored, so the report given
// to Finish() must carry the final chip, serial and encoded ID.
void BurnRecorder::Fill(const BurnReport& r) {
  m_row.model = r.model;
  m_row.firmware = r.firmwareName;
  m_row.firmwareSize = static_cast<std::int64_t>(r.firmwareSize);
  m_row.firmwareSha256 = r.firmwareSha256;
  m_row.paramsFlashed = r.paramsFlashed;
  m_row.paramsSha256 = r.paramsSha256;
  m_row.chipId = r.chipId;
  m_row.serial = r.serial;
  m_row.encodedId = r.encodedId;
  m_row.readBack = text::HexText(r.readBack);
  m_row.lane = r.lane;
  m_row.replacedSerial = r.replacedSerial;
  // An unset probe leaves the row's earlier value in place instead of clearing it.
  if (r.probe) m_row.probe = std::to_string(*r.probe);
}

// Writes straight to the shared record and bypasses Note(), so a refusal here starts no journal
// and shows no box. The caller gets the error text, and an empty string means the row was written.
std::string BurnRecorder::Begin(const BurnReport& report, const std::string& operatorName) {
  m_row.uuid = record::NewUuid();
  m_row.startedAt = record::FormatLocalTime(report.startedAt);
  m_row.station = m_context.station;
  m_row.programVersion = m_context.programVersion;
  m_row.operatorName = operatorName;
  m_row.osUser = m_context.osUser;
  Fill(report);
  const record::Status status = m_record.BeginBurn(m_row);
  if (!status.ok()) return status.error;
  m_begun = true;
  return {};
}

// A failed write still counts as success when the journal takes the burn, which lets Bind() and
// IdRequested() answer true after the shared record is gone.
bool BurnRecorder::Note(const record::Status& status, const char* what) {
  if (status.ok()) return true;
  platform::Trace(std::string("production record: ") + what + ": " + status.error + "\n");
  // Read before the flag is set, so only the first failure of the burn can reach the operator;
  // later ones are traced.
  const bool first = !m_failed;
  m_failed = true;
  // The journal holds the whole burn from here on, the failed write included.
  const bool kept = !m_pending && KeepLocally();
  if (!kept) m_lost = true;
  if (first && m_ui) {
    // A write on the primary alone is not safe: kept in the journal as well, and said so.
    const std::string unconfirmed = m_record.Unconfirmed();
    const OperatorText text = unconfirmed.empty() ? OperatorText{TextId::RecordUnavailable, {m_record.path(), status.error}}
                                                  : OperatorText{TextId::RecordUnconfirmed, {unconfirmed}};
    // The full disk has its box already; the record's failure there is logged, not lost.
    if (unconfirmed.empty() && OnTheFullDisk()) m_ui->AppendText(text);
    else m_ui->ShowTextMessage(text, std::nullopt, BoxIcon::Warning);
  }
  return kept;
}

// Target() switches to the journal only at the end, after the rows and the note are written. A
// failure before that leaves the shared record as the target, and the next failed write tries the
// move again.
bool BurnRecorder::KeepLocally() {
  if (m_context.pendingPath.empty()) return false;
  auto opened = record::Open(m_context.pendingPath);
  if (!opened.ok()) {
    platform::Trace("production record: pending file: " + opened.error + "\n");
    return false;
  }
  // Everything the burn wrote so far goes along; what reached the shared record is not written
  // twice when the rows are sent (each burn is one uuid, each run one image and attempt).
  const auto put = opened.value->PutBurn(m_row, m_attempts);
  if (!put.ok()) {
    platform::Trace("production record: pending file: " + put.error + "\n");
    return false;
  }
  // The note beside the journal names the unit, so a journal that goes missing is found.
  if (!NoteKept()) return false;
  // The folder is passed, not the file, because a new file's name is an entry in its folder.
  platform::SyncFolder(std::filesystem::path(m_context.pendingPath).parent_path());
  platform::Trace("production record: burn " + m_row.uuid + " kept in " + m_context.pendingPath + "\n");
  m_pending = std::move(opened.value);
  return true;
}

// The note is a snapshot of the row, so Bind() and Finish() call this again once the encoded ID or
// the outcome has changed.
bool BurnRecorder::NoteKept() {
  const std::string error = Journal(m_context.pendingPath)
                                .Note({m_row.uuid, m_row.chipId, m_row.serial, m_row.encodedId,
                                       std::string(record::OutcomeText(m_row.outcome))});
  if (error.empty()) return true;
  platform::Trace("production record: journal note: " + error + "\n");
  return false;
}

// Chosen anew on each call. The journal is never given up once opened, so a burn does not switch
// back to the shared record.
record::Record& BurnRecorder::Target() { return m_pending ? *m_pending : m_record; }

// The flag is tested first, so the file systems are compared only when a full-disk file has been
// named. A shared record never counts.
bool BurnRecorder::OnTheFullDisk() const {
  return diskFullTold() && !m_record.shared() && platform::OnOneFileSystem(m_record.path(), m_fullDiskFile);
}

void BurnRecorder::Chip(const std::string& chipId, int serial) {
  if (!m_begun) return;
  m_row.chipId = chipId;
  m_row.serial = serial;
  // No encoded ID exists yet at this step, hence the empty last argument.
  Note(Target().NoteIdentity(m_row.uuid, chipId, serial, ""), "chip not written");
}

bool BurnRecorder::IdRequested() {
  if (!m_begun) return true;
  // Set before the write, so that a journal started by this very write already carries the
  // request.
  m_row.idRequested = true;
  return Note(Target().NoteIdRequest(m_row.uuid, true), "encoded-ID request not written");
}

// Takes back the mark IdRequested() set. Nothing is returned, as Note() alone deals with a failed
// write.
void BurnRecorder::IdNotIssued() {
  if (!m_begun) return;
  m_row.idRequested = false;
  Note(Target().NoteIdRequest(m_row.uuid, false), "encoded-ID refusal not written");
}

bool BurnRecorder::Bind(int serial, const std::string& encodedId) {
  if (!m_begun) return true;
  m_row.serial = serial;
  m_row.encodedId = encodedId;
  // Taken before the write, because Note() may open the journal during this call. In that case
  // KeepLocally() has already noted the encoded ID and a second note is not needed.
  const bool pendingBefore = m_pending != nullptr;
  if (!Note(Target().NoteIdentity(m_row.uuid, m_row.chipId, serial, encodedId), "binding not written")) return false;
  // Kept in the journal before this write: the note learns the encoded ID too.
  if (pendingBefore && !NoteKept()) {
    m_lost = true;
    return false;
  }
  return true;
}

void BurnRecorder::Attempt(const std::string& image, const AttemptReport& run) {
  if (!m_begun) return;
  record::AttemptRow row;
  row.image = image;
  row.attempt = run.attempt;
  row.startedAt = record::FormatLocalTime(run.started);
  row.durationMs = run.duration.count();
  row.result = loader::AttemptResultCode(run.result);
  row.errorLine = run.errorLine;
  // Added before the write: if AddAttempt() fails, the copy put into the journal must include this
  // run.
  m_attempts.push_back(row);
  Note(Target().AddAttempt(m_row.uuid, row), "loader run not written");
}

void BurnRecorder::SerialUsed() {
  if (!m_begun) return;
  // Stays set even when the write below fails, so serialUsed() follows the unit and not the
  // record.
  m_row.serialUsed = true;
  Note(Target().MarkSerialUsed(m_row.uuid), "serial use not written");
}

void BurnRecorder::Finish(const BurnReport& report) {
  if (!m_begun) return;
  Fill(report);
  // The end is derived, not read from a clock: a burn started at 10:00:00 that lasted 95 seconds
  // ends at 10:01:35.
  m_row.endedAt = record::FormatLocalTime(report.startedAt + report.duration);
  m_row.outcome = RecordOutcome(report.outcome);
  if (report.failure) {
    m_row.failureStep = FailureStepCode(report.failure->step);
    m_row.failureCode = FailureCodeWord(report.failure->code);
    m_row.failureReason = report.failure->reason;
  }
  m_row.nextSerial = report.nextSerial;
  const bool pendingBefore = m_pending != nullptr;
  // A journal opened by this write already has the final outcome in its note; one opened earlier
  // needs a new note. When Note() returns false, it has set the lost flag itself.
  if (Note(Target().FinishBurn(m_row), "burn not completed") && pendingBefore && !NoteKept()) m_lost = true;
}

}  // namespace pelmo::station
