// The first step of a burn: the chip's identity, its encoded ID and the ID image "dst_foo.hex".
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "params/hex_record.h"
#include "params/template_copy.h"
#include "platform/disk_space.h"
#include "platform/trace.h"
#include "record/identity.h"
#include "station/burn_run.h"
#include "station/id_record.h"
#include "station/link_texts.h"
#include "station/station_files.h"
#include "text/number_text.h"
#include "text/utf8_text.h"

namespace pelmo::station {
namespace {

// A chip that answers all zeros or all ones has no identity the server could bind an ID to.
bool UsableIdentity(const std::vector<std::uint8_t>& buffer) {
  const auto first = buffer.begin();
  const auto last = buffer.begin() + std::min<std::ptrdiff_t>(probe::kChipIdentityLength, std::ssize(buffer));
  const bool allZero = std::all_of(first, last, [](std::uint8_t b) { return b == 0x00; });
  const bool allOnes = std::all_of(first, last, [](std::uint8_t b) { return b == 0xFF; });
  return last != first && !allZero && !allOnes;
}

// True when the server may have issued the encoded ID although no answer arrived: the request
// may have reached it (a time-out, a transfer broken off, a gateway's error). A refusal of the
// server's own, or a connection that never opened, issued nothing.
bool AnswerMayBeLost(const net::FormReply& reply) {
  if (reply.ok()) return reply.transfer.httpStatus == 502 || reply.transfer.httpStatus == 504;
  switch (reply.transfer.failure) {
    case net::LinkFailure::Refused:
    case net::LinkFailure::NameNotFound:
    case net::LinkFailure::CertificateNotTrusted: return false;
    case net::LinkFailure::None:
    case net::LinkFailure::TimedOut:
    case net::LinkFailure::Other: return true;
  }
  return true;
}

// The loader's reason names the file first ("FILE: cannot open ..."); the text names it once.
std::string DriverReason(const std::string& error, const std::string& driver) {
  if (error.starts_with(driver + ": ")) return error.substr(driver.size() + 2);
  return error;
}

}  // namespace

bool BurnRun::ChipIdentityRead() {
  probe::SessionRequest request = probe::ChipIdentityRequest();
  request.probeSerial = m_inputs.lane.probe;
  request.gdbServer = m_inputs.lane.gdbServer;
  const probe::ProbeSession chip = m_options.probe->Session(request);
  if (chip.open()) {
    m_chipIdText = probe::ChipIdText(chip);
    platform::Trace(platform::TraceFormat("result is :%d\n", chip.readResult));
    platform::Trace(m_chipIdText);
  }

  // No identity, no request: the server would bind an ID to a chip of zeros.
  OperatorText why{TextId::ChipCaseInvalid, {}};
  switch (chip.status) {
    case probe::ProbeStatus::DriverNotLoadable:
      why = {TextId::ChipCaseNoDriver, {}};
      // A driver missing on this PC is the line's to install, not the chip maker's to mend.
      m_idStopBox = OperatorText{TextId::ProbeDriverNotLoaded, {m_options.settings.probeDriver, DriverReason(chip.driverError, m_options.settings.probeDriver)}};
      Fail(FailureStep::Chip, FailureOf(chip.status), "the probe driver cannot be loaded: " + chip.driverError);
      break;
    case probe::ProbeStatus::NotSelected:
      // The lane's probe is not on USB, or the driver cannot choose one: only this lane fails.
      why = {TextId::ChipCaseNoProbe, {m_inputs.lane.probe ? std::to_string(*m_inputs.lane.probe) : std::string()}};
      Fail(FailureStep::Chip, FailureOf(chip.status), chip.driverError);
      break;
    case probe::ProbeStatus::NotOpen: {
      why = {TextId::ChipCaseNotOpen, {}};
      // The driver's own words say what to plug in; the chip maker cannot help with a cable.
      const std::string driverSays = chip.driverError.empty() ? std::string("the probe did not open") : chip.driverError;
      m_idStopBox = OperatorText{TextId::ProbeNotConnected, {driverSays}};
      Fail(FailureStep::Chip, FailureOf(chip.status), "the probe is not open: " + driverSays);
      break;
    }
    case probe::ProbeStatus::ReadFailed:
      why = {TextId::ChipCaseReadError, {std::to_string(chip.readResult)}};
      Fail(FailureStep::Chip, FailureOf(chip.status),
           "reading the chip identity returned " + std::to_string(chip.readResult) +
               (chip.driverError.empty() ? "" : " (" + chip.driverError + ")"));
      break;
    case probe::ProbeStatus::Read:
      if (UsableIdentity(chip.buffers.front())) {
        m_report.chipId = m_chipIdText;
        Log(TextId::ChipIdLine, {m_chipIdText});
        return true;
      }
      Fail(FailureStep::Chip, FailureCode::InvalidIdentity, "the chip identity reads " + m_chipIdText);
      break;
  }
  platform::Trace("chip identity not read: " + m_report.failure->reason + "\n");
  m_ui.AppendText({TextId::ChipReadFailed, {}, {why}});
  return false;
}

bool BurnRun::UnitAdmitted() {
  if (m_recorder) m_recorder->Chip(m_chipIdText, m_inputs.serial);
  if (!m_inputs.admit) return true;
  const int proposed = m_inputs.serial;
  const Admission admission = m_inputs.admit(m_chipIdText, m_inputs.serial);
  m_report.serial = m_inputs.serial;
  switch (admission.verdict) {
    case Admission::Verdict::Admitted: break;
    case Admission::Verdict::SerialBound: {
      // A typed serial on another chip would give two units one identity: the operator chooses.
      m_refused = true;
      const std::string serialText = SerialText(proposed);
      Fail(FailureStep::Serial, FailureCode::SerialBound,
           "serial " + serialText + " is bound to chip " + admission.boundChip + "; the next free one is " +
               SerialText(admission.suggested));
      m_ui.ShowTextMessage({TextId::SerialBoundElsewhere, {serialText, admission.boundChip, SerialText(admission.suggested)}},
                           std::nullopt, BoxIcon::Warning);
      return false;
    }
    case Admission::Verdict::ChipBusy: {
      m_refused = true;
      const std::string lane = std::to_string(admission.busyLane);
      const bool elsewhere = !admission.busyStation.empty();
      Fail(FailureStep::Chip, FailureCode::ChipBusy,
           "chip " + m_chipIdText + " is being burned on " + (elsewhere ? "station " + admission.busyStation + " " : "") +
               "lane " + lane);
      m_report.failure->otherLane = admission.busyLane;
      m_report.failure->otherStation = admission.busyStation;
      if (elsewhere) Log(TextId::ChipBusyOnStation, {m_chipIdText, admission.busyStation, lane});
      else Log(TextId::ChipBusyOnLane, {m_chipIdText, lane});
      return false;
    }
    case Admission::Verdict::KeepsSerial:
      // The operator kept the serial the unit carries: nothing is flashed; a press with it goes on.
      m_refused = true;
      m_report.serial = admission.own->serial;
      Fail(FailureStep::Serial, FailureCode::KeepsSerial,
           "chip " + m_chipIdText + " carries serial " + SerialText(admission.own->serial) + "; " + SerialText(proposed) +
               " was not confirmed");
      m_ui.AppendText({TextId::ReasonChipHasSerial, {SerialText(admission.own->serial)}});
      return false;
    case Admission::Verdict::UsedUp:
      m_refused = true;
      Fail(FailureStep::Serial, FailureCode::SerialsUsedUp,
           "serial " + SerialText(proposed) + " is bound to chip " + admission.boundChip + " and no later serial is left");
      m_ui.ShowTextMessage({TextId::SerialsUsedUp, {std::to_string(record::kLastSerial)}}, std::nullopt, BoxIcon::Warning);
      return false;
    case Admission::Verdict::RecordError:
      m_refused = true;
      Fail(FailureStep::Record, FailureCode::RecordUnavailable, m_record.path + ": " + admission.error);
      m_ui.ShowTextMessage({TextId::RecordUnavailable, {m_record.path, admission.error}}, std::nullopt, BoxIcon::Warning);
      return false;
  }
  if (m_recorder && m_inputs.serial != proposed) m_recorder->Chip(m_chipIdText, m_inputs.serial);
  const auto& own = admission.own;
  if (own && own->serial == m_inputs.serial) {
    // A unit reworked keeps its identity; the server must give the same encoded ID again.
    m_ownEncodedId = own->encodedId;
    if (own->carried) {
      Log(TextId::ChipKeepsSerial, {record::WallClockText(own->startedAt), SerialText(own->serial)});
    }
  } else if (admission.reserialised && own) {
    m_report.replacedSerial = own->serial;
    Log(TextId::ChipBurnedBefore, {record::WallClockText(own->startedAt), SerialText(own->serial)});
  }
  return true;
}

bool BurnRun::PrepareIdImage() {
  ReportProgress(BurnStep::ReadingChip);
  if (!ChipIdentityRead() || !UnitAdmitted()) return false;

  const std::string serialText = SerialText(m_inputs.serial);
  Log(TextId::SerialLine, {serialText});
  m_progress.serial = m_inputs.serial;

  ReportProgress(BurnStep::RequestingId);
  // Written before it is asked: the server remembers what it issued even when this station does not.
  if (m_recorder && !m_recorder->IdRequested()) {
    Fail(FailureStep::Record, FailureCode::RecordUnavailable,
         m_record.path + ": the request for serial " + serialText + " for chip " + m_chipIdText + " could not be written");
    return false;
  }
  const net::FormReply reply = m_options.server->EncodedId(m_inputs.userName, m_chipIdText, serialText);
  const std::string& answer = reply.answer;
  // An answer that cannot carry an ID (an error code, an error page of any length, any reply
  // the server itself marks as failed) must never reach a device as its identity.
  if (!reply.ok() || !net::IsSuccessStatus(reply.transfer.httpStatus) ||
      text::CharacterCount(answer) < kShortestUsableAnswer || !HoldsHexId(answer)) {
    if (reply.ok() && !net::IsSuccessStatus(reply.transfer.httpStatus)) {
      Fail(FailureStep::Id, FailureCode::ServerHttpStatus,
           "the server answered the encoded-ID request with status " + std::to_string(reply.transfer.httpStatus));
    } else if (!reply.ok()) {
      platform::Trace(std::string("encoded ID request ") + net::HttpResultCode(reply.transfer.result) + ": " +
                      reply.transfer.reason + "\n");
      Fail(FailureStep::Id, FailureOf(reply.transfer.result),
           "the encoded-ID request failed: " + reply.transfer.reason);
    } else {
      Fail(FailureStep::Id, FailureCode::ServerRefused, "the server answered \"" + answer.substr(0, 64) + "\" instead of an ID");
    }
    // The serial was issued only if the answer may have been lost on the way.
    if (AnswerMayBeLost(reply)) {
      m_report.idRequestOpen = true;
    } else if (m_recorder) {
      m_recorder->IdNotIssued();
    }
    // No server, or an error status: say which and why; an answer of the server's own is its code.
    if (auto unreachable = ServerUnreachableText(m_options.settings.serverBaseUrl, reply.transfer)) {
      m_ui.AppendText(*unreachable);
      m_idStopBox = std::move(unreachable);
    } else {
      Log(TextId::ErrorCode, {answer});
      // A refusal a retry cannot mend says what it is; the serial taken elsewhere is named with
      // the next one once the unit is settled.
      if (auto words = IdRefusalText(answer, m_inputs.userName, m_chipIdText, serialText)) {
        Log(words->id, words->args);
        m_report.serialTakenElsewhere = SerialTakenElsewhere(answer);
        m_idStopBox = OperatorText{TextId::TwoLines, {}, {{TextId::ErrorCode, {AnswerShown(answer)}}, *words}};
      }
    }
    return false;
  }
  if (!m_ownEncodedId.empty() && answer.substr(0, 12) != m_ownEncodedId) {
    // The serial was issued to this chip with another ID: flashing either would leave the unit
    // or the record wrong.
    m_report.recordedEncodedId = m_ownEncodedId;
    m_report.answeredEncodedId = answer.substr(0, 12);
    Fail(FailureStep::Id, FailureCode::EncodedIdDiffers,
         "serial " + serialText + " of chip " + m_chipIdText + " has encoded ID " + m_ownEncodedId +
             " in the record; the server answered " + m_report.answeredEncodedId);
    Log(TextId::EncodedIdDiffers, {m_ownEncodedId, m_report.answeredEncodedId});
    m_idStopBox = OperatorText{TextId::EncodedIdDiffers, {m_ownEncodedId, m_report.answeredEncodedId}};
    return false;
  }
  m_report.encodedId = answer.substr(0, 12);
  // From here the serial is bound to this chip for good: the record knows it before the unit does.
  if (m_recorder && !m_recorder->Bind(m_inputs.serial, m_report.encodedId)) {
    Fail(FailureStep::Record, FailureCode::RecordUnavailable,
         m_record.path + ": the binding of serial " + serialText + " to chip " + m_chipIdText + " could not be written");
    return false;
  }

  const auto id = EncodedIdBytes(answer);
  const auto record = IdRecordBytes(id, serialText);
  for (std::size_t i = 0; i < m_expectedId.size(); ++i) m_expectedId[i] = record[4 + i];

  platform::Trace(platform::TraceFormat("CRC is :%X", params::RecordChecksum(record)));
  const std::string recordLine = params::RecordLine(record);
  platform::Trace("LINE is " + recordLine + "\n");

  ReportProgress(BurnStep::WritingImage);
  const std::string templatePath = TemplatePath(m_options, kIdTemplateName);
  const std::string imagePath = ImagePath(kIdImageName);
  // A lane's own folder is made at its first burn; a failure shows as the image not written.
  std::error_code madeDir;
  std::filesystem::create_directories(std::filesystem::path(imagePath).parent_path(), madeDir);
  std::string writeError;
  int writeErrno = 0;
  const auto copied = params::CopyHexTemplate(
      templatePath, imagePath, [&](const std::string& line) { return line == kIdMarkerLine ? recordLine : line; },
      std::string(kIdMarkerLine), &writeError, &writeErrno);
  switch (copied) {
    case params::CopyResult::Written: break;
    case params::CopyResult::TemplateNotOpened:
      Fail(FailureStep::Id, FailureCode::TemplateUnreadable, templatePath + " cannot be read", kIdTemplateName);
      m_ui.ShowAppText({TextId::OpenFileFailed, {templatePath}});
      return false;
    case params::CopyResult::MarkerMissing:
      Fail(FailureStep::Id, FailureCode::TemplateWithoutMarker, templatePath + " has no line for the ID", kIdTemplateName);
      m_ui.ShowAppText({TextId::TemplateNoMarker, {templatePath}});
      return false;
    case params::CopyResult::ImageNotWritten: {
      Fail(FailureStep::Id, FailureCode::IdImageNotWritten, imagePath + " cannot be written: " + writeError, kIdImageName);
      // One box says it all, with the room left on the file's disk: a full disk is the usual cause,
      // and the record on that disk fails next for the same reason (its own box would only repeat it).
      OperatorText box{TextId::FileNotWritten, {imagePath, writeError}};
      if (const auto free = platform::FreeSpace(imagePath)) {
        box = {TextId::TwoLines, {}, {box, {TextId::FreeSpaceLeft, {text::ByteCountText(*free)}}}};
      }
      m_ui.ShowAppText(box);
      m_idStopTold = true;
      if (m_recorder && platform::NoRoom(writeErrno)) m_recorder->DiskFullTold(imagePath);
      return false;
    }
  }

  Log(TextId::IdImageWritten);
  return true;
}

}  // namespace pelmo::station
