#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmo::sim {

/// A 32-bit number written in decimal or as "0x" hexadecimal; nullopt for anything else.
[[nodiscard]] std::optional<std::uint32_t> ParseNumber(std::string_view text);

/// A 32-bit number in decimal digits only (a probe serial number); nullopt for anything else.
[[nodiscard]] std::optional<std::uint32_t> ParseDecimal(std::string_view text);

}  // namespace pelmo::sim
