#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelmo::text {

/// Each byte as two upper-case hexadecimal digits ("%02X"), with nothing between them.
[[nodiscard]] std::string HexText(std::span<const std::uint8_t> bytes);

}  // namespace pelmo::text
