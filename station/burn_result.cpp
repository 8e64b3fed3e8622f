/*
 * Turns a finished burn's report into text identifiers with their arguments, leaving the wording
 * to the station's texts. DescribeBurn() takes the kind and headline from the outcome, and
 * Reason() supplies the explaining line for burns that were not verified. Reason() chooses mainly
 * by failure code, with helpers that also look at the step, the attempt count or the probe.
 * Nothing is stored between calls, so the result depends on the report alone.
 */
#include "station/burn_result.h"

#include "record/record.h"

#include <string>
#include <vector>

namespace pelmo::station {
namespace {

OperatorText SerialOf(const BurnReport& report) { return {TextId::SerialLine, {std::to_string(report.serial)}}; }

// The specific case is nested inside the general chip-read text. The arguments belong to the
// nested text, and the outer one takes none.
OperatorText ChipUnread(TextId why, std::vector<std::string> args = {}) {
  return {TextId::ChipReadFailed, {}, {{why, std::move(args)}}};
}

// The third attempt has its own text, which takes only the image. Other counts are passed as a
// number, so a failure at attempt 1 gives the image and "1".
OperatorText FlashReason(const BurnFailure& failure) {
  if (failure.attempt == 3) return {TextId::ReasonFlashThrice, {failure.image}};
  return {TextId::ReasonFlashTimes, {failure.image, std::to_string(failure.attempt)}};
}

// A probe that fails while the chip is read stops the burn before anything is flashed; the same
// failure at the read-back leaves a flashed unit that could not be checked.
OperatorText ProbeReason(const BurnReport& report, FailureCode code) {
  // The step outranks the code: ProbeNotOpen gives ReasonNoReadBack at Verify, but ChipCaseNotOpen
  // at an earlier step. The failure is dereferenced unchecked, so callers must make sure it is
  // set, as Reason() does.
  if (report.failure->step == FailureStep::Verify) return {TextId::ReasonNoReadBack, {}};
  switch (code) {
    case FailureCode::ProbeNotSelected:  // says which probe, not a general reason
      return ChipUnread(TextId::ChipCaseNoProbe, {report.probe ? std::to_string(*report.probe) : ""});
    case FailureCode::DriverNotLoadable: return ChipUnread(TextId::ChipCaseNoDriver);
    case FailureCode::ProbeNotOpen: return ChipUnread(TextId::ChipCaseNotOpen);
    // Of the four codes Reason() sends here, ProbeReadFailed is the one left for the general chip
    // reason.
    default: return {TextId::ReasonChip, {}};
  }
}

// The reason in words, from what failed: the step, and the image and attempts concerned.
OperatorText Reason(const BurnReport& report) {
  // Tested before the failure, so an interrupted burn is reported as such whatever code it also
  // carries.
  if (report.outcome == BurnOutcome::Interrupted) return {TextId::BurnInterrupted, {}};
  if (!report.failure) return {TextId::BurnFailed, {}};
  const BurnFailure& f = *report.failure;
  using C = FailureCode;
  switch (f.code) {
    case C::NoSelection:
    case C::NoSuchLane:
    case C::LaneBusy: return {TextId::ReasonNoModel, {}};
    case C::SerialOutOfRange: return {TextId::ReasonSerialOutOfRange, {}};
    // The limit comes from the record's constant, so the text follows if that constant changes.
    case C::SerialsUsedUp: return {TextId::SerialsUsedUp, {std::to_string(record::kLastSerial)}};
    case C::SerialBound: return {TextId::ReasonSerialUsed, {std::to_string(report.serial)}};
    case C::KeepsSerial: return {TextId::ReasonChipHasSerial, {std::to_string(report.serial)}};
    case C::RecordUnavailable: return {TextId::ReasonRecord, {}};
    case C::DownloadFailed: return {TextId::ReasonDownload, {f.image}};
    case C::NoParameterImage: return {TextId::ReasonNoParameters, {}};
    case C::LinkInDataFolder: return {TextId::DataFolderLink, {f.image}};
    case C::InvalidImage:
      // The ID image is the station's own; the others come with the product.
      if (f.step == FailureStep::Id) return {TextId::ReasonIdImage, {}};
      return {TextId::ReasonImageInvalid, {f.image}};
    case C::DriverNotLoadable:
    case C::ProbeNotOpen:
    case C::ProbeReadFailed:
    case C::ProbeNotSelected: return ProbeReason(report, f.code);
    case C::InvalidIdentity: return ChipUnread(TextId::ChipCaseInvalid);
    case C::ChipBusy:
      // An empty station name means the chip is busy on another lane here. With lane 2 the
      // arguments are the chip and "2"; with a station named they are the chip, the station and
      // "2".
      if (!f.otherStation.empty()) return {TextId::ChipBusyOnStation, {report.chipId, f.otherStation, std::to_string(f.otherLane)}};
      return {TextId::ChipBusyOnLane, {report.chipId, std::to_string(f.otherLane)}};
    case C::ServerHttpStatus:
    case C::ServerRefused:
    case C::ServerTimedOut:
    case C::ServerFailed: return {TextId::ReasonNoId, {}};
    // Argument order matters: the recorded ID comes first, then the one the server answered.
    // ChipChanged below likewise puts the chip read first before the one found at the end.
    case C::EncodedIdDiffers: return {TextId::EncodedIdDiffers, {report.recordedEncodedId, report.answeredEncodedId}};
    case C::TemplateUnreadable:
    case C::TemplateWithoutMarker:
    case C::IdImageNotWritten: return {TextId::ReasonIdImage, {}};
    case C::Interrupted: return {TextId::BurnInterrupted, {}};
    case C::LoaderNotStarted:
    case C::LoaderTimedOut:
    case C::LoaderExitStatus:
    case C::LoaderLeftRunning:
    case C::LoaderLogMissing:
    case C::LoaderLogEmpty:
    case C::LoaderLogError:
    // The loader codes share one text, so the operator sees the image and the attempts, not which
    // loader check failed.
    case C::LoaderLogInvalid: return FlashReason(f);
    case C::IdMismatch: return {TextId::ReasonIdMismatch, {}};
    case C::ChipChanged: return {TextId::ChipChanged, {report.chipId, report.chipIdAtEnd}};
    case C::ImageMismatch: return {TextId::ReasonImageMismatch, {f.image}};
  }
  // Catches a code outside the enumerators; a new one needs its own case above to get a specific
  // reason.
  return {TextId::BurnFailed, {}};
}

}  // namespace

BurnResultText DescribeBurn(const BurnReport& report) {
  BurnResultText result;
  switch (report.outcome) {
    case BurnOutcome::Verified:
      result.kind = ResultKind::Verified;
      result.headline = {TextId::ResultVerified, {}};
      // A verified burn never consults Reason(), so a failure left in its report would not be
      // shown.
      result.lines = {SerialOf(report)};
      break;
    case BurnOutcome::NotVerified:
      // The unit carries its serial; the reason says what the read-back found.
      result.kind = ResultKind::NotVerified;
      result.headline = {TextId::ResultNotVerified, {}};
      result.lines = {Reason(report), SerialOf(report)};
      break;
    // Takes the remaining outcomes, such as Refused, FlashFailed and Interrupted. They show the
    // reason without a serial line, since only the two cases above report a unit that carries its
    // serial.
    default:
      result.kind = ResultKind::Failed;
      result.headline = {TextId::ResultFailed, {}};
      result.lines = {Reason(report)};
      break;
  }
  return result;
}

}  // namespace pelmo::station
