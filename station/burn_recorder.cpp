#include "station/burn_recorder.h"

#include <utility>

#include "platform/trace.h"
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
  return record::Outcome::Refused;
}

BurnRecorder::BurnRecorder(record::Record& record, RecordContext context)
    : m_record(record), m_context(std::move(context)) {}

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
  if (r.probe) m_row.probe = std::to_string(*r.probe);
}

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

void BurnRecorder::Note(const record::Status& status, const char* what) {
  if (status.ok()) return;
  m_failed = true;
  platform::Trace(std::string("production record: ") + what + ": " + status.error + "\n");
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
  Note(m_record.AddAttempt(m_row.uuid, row), "loader run not written");
}

void BurnRecorder::SerialUsed() {
  if (!m_begun) return;
  m_row.serialUsed = true;
  Note(m_record.MarkSerialUsed(m_row.uuid), "serial use not written");
}

void BurnRecorder::Finish(const BurnReport& report) {
  if (!m_begun) return;
  Fill(report);
  m_row.endedAt = record::FormatLocalTime(report.startedAt + report.duration);
  m_row.outcome = RecordOutcome(report.outcome);
  if (report.failure) {
    m_row.failureStep = FailureStepCode(report.failure->step);
    m_row.failureCode = report.failure->code;
    m_row.failureReason = report.failure->reason;
  }
  m_row.nextSerial = report.nextSerial;
  Note(m_record.FinishBurn(m_row), "burn not completed");
}

}  // namespace pelmo::station
