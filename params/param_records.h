#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/station_ui.h"

namespace pelmo::params {

/// Turns a line of exactly 100 space-separated decimal numbers into six 16-byte data records at
/// base, base + 0x10, ... base + 0x50 (the first 96 values) and appends their texts to `records`.
/// Any other count shows the "格式不对" box with the text as its body and leaves `records` as it was.
bool ParamLineToHexRecords(std::uint32_t base, std::string valueText, std::vector<std::string>& records,
                           station::StationUi& ui);

}  // namespace pelmo::params
