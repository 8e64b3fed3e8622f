// The first step of a burn: the chip's identity, its encoded ID and the ID image "dst_foo.hex".
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "params/hex_record.h"
#include "params/template_copy.h"
#include "platform/trace.h"
#include "station/burn_run.h"
#include "station/id_record.h"
#include "station/station_files.h"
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

}  // namespace

bool BurnRun::ChipIdentityRead() {
  probe::SessionRequest request = probe::ChipIdentityRequest();
  request.probeSerial = m_inputs.lane.probe;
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
      Fail(FailureStep::Chip, probe::ProbeStatusCode(chip.status), "the probe driver cannot be loaded: " + chip.driverError);
      break;
    case probe::ProbeStatus::NotSelected:
      // The lane's probe is not on USB, or the driver cannot choose one: only this lane fails.
      why = {TextId::ChipCaseNoProbe, {m_inputs.lane.probe ? std::to_string(*m_inputs.lane.probe) : std::string()}};
      Fail(FailureStep::Chip, probe::ProbeStatusCode(chip.status), chip.driverError);
      break;
    case probe::ProbeStatus::NotOpen:
      why = {TextId::ChipCaseNotOpen, {}};
      Fail(FailureStep::Chip, probe::ProbeStatusCode(chip.status), "the probe is not open");
      break;
    case probe::ProbeStatus::ReadFailed:
      why = {TextId::ChipCaseReadError, {std::to_string(chip.readResult)}};
      Fail(FailureStep::Chip, probe::ProbeStatusCode(chip.status),
           "reading the chip identity returned " + std::to_string(chip.readResult));
      break;
    case probe::ProbeStatus::Read:
      if (UsableIdentity(chip.buffers.front())) {
        m_report.chipId = m_chipIdText;
        Log(TextId::ChipIdLine, {m_chipIdText});
        return true;
      }
      Fail(FailureStep::Chip, "invalid-identity", "the chip identity reads " + m_chipIdText);
      break;
  }
  platform::Trace("chip identity not read: " + m_report.failure->reason + "\n");
  m_ui.AppendText({TextId::ChipReadFailed, {}, {why}});
  return false;
}

bool BurnRun::SerialFree() {
  if (!m_record.record) return true;
  const std::string serialText = SerialText(m_inputs.serial);
  // A serial on another chip would give two units one identity.
  const auto use = m_record.record->SerialUse(m_inputs.serial);
  if (use.ok() && use.value && use.value->chipId != m_chipIdText) {
    m_refused = true;
    Fail(FailureStep::Serial, "serial-used", "serial " + serialText + " is already on chip " + use.value->chipId);
    m_ui.ShowTextMessage({TextId::SerialUsedOnChip, {serialText, use.value->chipId}}, std::nullopt, BoxIcon::Warning);
    return false;
  }
  if (!use.ok()) platform::Trace("production record: " + use.error + "\n");
  // A unit being reworked: say so, and go on.
  const auto before = m_record.record->LastBurnOfChip(m_chipIdText);
  if (before.ok() && before.value) {
    Log(TextId::ChipBurnedBefore, {before.value->startedAt, SerialText(before.value->serial)});
  }
  return true;
}

bool BurnRun::PrepareIdImage() {
  ReportProgress(BurnStep::ReadingChip);
  if (!ChipIdentityRead() || !SerialFree()) return false;

  const std::string serialText = SerialText(m_inputs.serial);
  Log(TextId::SerialLine, {serialText});

  ReportProgress(BurnStep::RequestingId);
  const net::FormReply reply = m_options.server->EncodedId(m_inputs.userName, m_chipIdText, serialText);
  const std::string& answer = reply.answer;
  // An answer that cannot carry an ID (an error code, an error page of any length, any reply
  // the server itself marks as failed) must never reach a device as its identity.
  if (!reply.ok() || !net::IsSuccessStatus(reply.transfer.httpStatus) ||
      text::CharacterCount(answer) < kShortestUsableAnswer || !HoldsHexId(answer)) {
    if (reply.ok() && !net::IsSuccessStatus(reply.transfer.httpStatus)) {
      Fail(FailureStep::Id, "http-status",
           "the server answered the encoded-ID request with status " + std::to_string(reply.transfer.httpStatus));
    } else if (!reply.ok()) {
      platform::Trace(std::string("encoded ID request ") + net::HttpResultCode(reply.transfer.result) + ": " +
                      reply.transfer.reason + "\n");
      Fail(FailureStep::Id, net::HttpResultCode(reply.transfer.result),
           "the encoded-ID request failed: " + reply.transfer.reason);
    } else {
      Fail(FailureStep::Id, "refused", "the server answered \"" + answer.substr(0, 64) + "\" instead of an ID");
    }
    Log(TextId::ErrorCode, {answer});
    return false;
  }
  m_report.encodedId = answer.substr(0, 12);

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
  const auto copied = params::CopyHexTemplate(
      templatePath, imagePath, [&](const std::string& line) { return line == kIdMarkerLine ? recordLine : line; },
      std::string(kIdMarkerLine), &writeError);
  switch (copied) {
    case params::CopyResult::Written: break;
    case params::CopyResult::TemplateNotOpened:
      Fail(FailureStep::Id, "template-unreadable", templatePath + " cannot be read", kIdTemplateName);
      m_ui.ShowAppText({TextId::OpenFileFailed, {templatePath}});
      return false;
    case params::CopyResult::MarkerMissing:
      Fail(FailureStep::Id, "template-without-marker", templatePath + " has no line for the ID", kIdTemplateName);
      m_ui.ShowAppText({TextId::TemplateNoMarker, {templatePath}});
      return false;
    case params::CopyResult::ImageNotWritten:
      Fail(FailureStep::Id, "image-not-written", imagePath + " cannot be written: " + writeError, kIdImageName);
      m_ui.ShowAppText({TextId::FileNotWritten, {imagePath, writeError}});
      return false;
  }

  Log(TextId::IdImageWritten);
  return true;
}

}  // namespace pelmo::station
