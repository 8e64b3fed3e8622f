#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::params {

/// Turns a line of exactly 100 space-separated decimal numbers into six 16-byte data records at
/// base, base + 0x10, ... base + 0x50 (the first 96 values) and appends their texts to `records`.
/// False for any other count; `records` then stays as it was.
[[nodiscard]] bool ParamLineToHexRecords(std::uint32_t base, const std::string& valueText,
                                         std::vector<std::string>& records);

}  // namespace pelmo::params
