#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::text {

/// Each byte as two upper-case hexadecimal digits ("%02X"), with nothing between them.
[[nodiscard]] std::string HexText(std::span<const std::uint8_t> bytes);

/// Pairs of hexadecimal digits (either case, nothing between them) as bytes; nullopt for an odd
/// count or any other character. An empty text is no bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text);

}  // namespace pelmo::text
