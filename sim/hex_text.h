#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::sim {

/// Bytes as upper-case hex pairs without separators.
[[nodiscard]] std::string ToHexText(std::span<const std::uint8_t> bytes);

/// Hex pairs (either case, no separators) as bytes; nullopt for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text);

/// A 32-bit number written in decimal or as "0x" hexadecimal; nullopt for anything else.
[[nodiscard]] std::optional<std::uint32_t> ParseNumber(std::string_view text);

}  // namespace pelmo::sim
