#pragma once

#include <optional>
#include <string>

#include "station/texts.h"

namespace pelmo::station {

/// Makes the data folder when missing and tells, before anything is written there, when this
/// account cannot write it ("数据文件夹无法写入:" folder, reason); nothing when it can.
[[nodiscard]] std::optional<OperatorText> PrepareDataFolder(const std::string& dataDir);

}  // namespace pelmo::station
