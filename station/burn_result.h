#pragma once

#include <vector>

#include "station/reports.h"
#include "station/texts.h"

namespace pelmo::station {

/// How a burn ended, as the operator sees it at a glance.
enum class ResultKind {
  Verified,     ///< flashed and verified
  NotVerified,  ///< flashed, the read-back differs (or could not be made)
  Failed,       ///< not flashed: refused, stopped or failed before the end
};

/// The words for a burn's result: a headline ("通过", "未验证", "失败") and the lines under it
/// (the serial of a flashed unit, the reason of a failure: which step, which image, how many
/// attempts).
struct BurnResultText {
  ResultKind kind = ResultKind::Failed;
  OperatorText headline;
  std::vector<OperatorText> lines;
};

/// Describes a burn's report in the station's texts.
[[nodiscard]] BurnResultText DescribeBurn(const BurnReport& report);

}  // namespace pelmo::station
