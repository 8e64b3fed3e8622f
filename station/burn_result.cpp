#include "station/burn_result.h"

#include <string>

namespace pelmo::station {
namespace {

OperatorText SerialOf(const BurnReport& report) { return {TextId::SerialLine, {std::to_string(report.serial)}}; }

OperatorText ChipReason(const BurnReport& report) {
  const std::string& code = report.failure->code;
  // A lane whose probe is missing says which probe, not a general reason.
  if (code == "probe-not-selected") {
    return {TextId::ChipReadFailed, {}, {{TextId::ChipCaseNoProbe, {report.probe ? std::to_string(*report.probe) : ""}}}};
  }
  if (code == "chip-busy") return {TextId::ChipBusyOnLane, {report.chipId, std::to_string(report.failure->otherLane)}};
  if (code == "driver-not-loadable") return {TextId::ChipReadFailed, {}, {{TextId::ChipCaseNoDriver, {}}}};
  if (code == "not-open") return {TextId::ChipReadFailed, {}, {{TextId::ChipCaseNotOpen, {}}}};
  if (code == "invalid-identity") return {TextId::ChipReadFailed, {}, {{TextId::ChipCaseInvalid, {}}}};
  return {TextId::ReasonChip, {}};
}

OperatorText FlashReason(const BurnFailure& failure) {
  if (failure.code == "interrupted") return {TextId::BurnInterrupted, {}};
  if (failure.attempt == 3) return {TextId::ReasonFlashThrice, {failure.image}};
  return {TextId::ReasonFlashTimes, {failure.image, std::to_string(failure.attempt)}};
}

// The reason in words: the step that stopped the burn, and the image and attempts concerned.
OperatorText Reason(const BurnReport& report) {
  if (report.outcome == BurnOutcome::Interrupted) return {TextId::BurnInterrupted, {}};
  if (!report.failure) return {TextId::BurnFailed, {}};
  const BurnFailure& f = *report.failure;
  switch (f.step) {
    case FailureStep::Select: return {TextId::ReasonNoModel, {}};
    case FailureStep::Serial:
      if (f.code == "serial-used" || f.code == "serial-bound") return {TextId::ReasonSerialUsed, {std::to_string(report.serial)}};
      return {TextId::ReasonSerialOutOfRange, {}};
    case FailureStep::Record: return {TextId::ReasonRecord, {}};
    case FailureStep::Image:
      if (f.code == "download-failed") return {TextId::ReasonDownload, {f.image}};
      if (f.code == "no-parameter-image") return {TextId::ReasonNoParameters, {}};
      if (f.code == "link-in-data-folder") return {TextId::DataFolderLink, {f.image}};
      return {TextId::ReasonImageInvalid, {f.image}};
    case FailureStep::Chip: return ChipReason(report);
    case FailureStep::Id:
      if (f.code == "invalid-image" || f.code.starts_with("template-") || f.code == "image-not-written") {
        return {TextId::ReasonIdImage, {}};
      }
      return {TextId::ReasonNoId, {}};
    case FailureStep::Flash: return FlashReason(f);
    case FailureStep::Verify:
      if (f.code == "id-mismatch") return {TextId::ReasonIdMismatch, {}};
      if (f.code == "chip-changed") return {TextId::ChipChanged, {report.chipId, report.chipIdAtEnd}};
      if (f.code == "image-mismatch") return {TextId::ReasonImageMismatch, {f.image}};
      return {TextId::ReasonNoReadBack, {}};
  }
  return {TextId::BurnFailed, {}};
}

}  // namespace

BurnResultText DescribeBurn(const BurnReport& report) {
  BurnResultText result;
  switch (report.outcome) {
    case BurnOutcome::Verified:
      result.kind = ResultKind::Verified;
      result.headline = {TextId::ResultVerified, {}};
      result.lines = {SerialOf(report)};
      break;
    case BurnOutcome::NotVerified:
      // The unit carries its serial; the reason says what the read-back found.
      result.kind = ResultKind::NotVerified;
      result.headline = {TextId::ResultNotVerified, {}};
      result.lines = {Reason(report), SerialOf(report)};
      break;
    default:
      result.kind = ResultKind::Failed;
      result.headline = {TextId::ResultFailed, {}};
      result.lines = {Reason(report)};
      break;
  }
  return result;
}

}  // namespace pelmo::station
