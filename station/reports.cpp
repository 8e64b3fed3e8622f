/*
 * Gives each burn outcome and failure step a fixed word and judges whether a login fetched
 * everything, using nothing but the values passed in.
 */
#include "station/reports.h"

namespace pelmo::station {

const char* BurnOutcomeCode(BurnOutcome outcome) {
  switch (outcome) {
    case BurnOutcome::NotStarted: return "not-started";
    case BurnOutcome::IdFailed: return "id-failed";
    case BurnOutcome::FlashFailed: return "flash-failed";
    case BurnOutcome::NotVerified: return "not-verified";
    case BurnOutcome::Verified: return "verified";
    case BurnOutcome::Interrupted: return "interrupted";
    case BurnOutcome::Refused: return "refused";
  }
  // Reached when the value is none of the enumerators; with no default in the switch, compilers
  // can warn about one left out.
  return "unknown";
}

const char* FailureStepCode(FailureStep step) {
  switch (step) {
    case FailureStep::Select: return "select";
    case FailureStep::Serial: return "serial";
    case FailureStep::Record: return "record";
    case FailureStep::Image: return "image";
    case FailureStep::Chip: return "chip";
    case FailureStep::Id: return "id";
    case FailureStep::Flash: return "flash";
    case FailureStep::Verify: return "verify";
  }
  return "unknown";
}

// An empty catalogue is tested apart, because the loop over no downloads would otherwise answer
// true.
bool LoginReport::complete() const {
  if (refused || catalogue.empty()) return false;
  for (const auto& d : downloads) {
    if (d.result != Download::Ok) return false;
  }
  return true;
}

}  // namespace pelmo::station
