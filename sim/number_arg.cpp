/*
 * Turns a whole text into an unsigned 32-bit number through std::from_chars, the prefix picking
 * the base; trailing characters and overflow yield nullopt.
 */
#include "sim/number_arg.h"

#include <charconv>

namespace pelmo::sim {
namespace {

[[nodiscard]] std::optional<std::uint32_t> ParseDigits(std::string_view text, int base) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  // A bare "0x" is too short for this branch, so the decimal parse stops at its x and fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseDigits(text.substr(2), 16);
  }
  return ParseDigits(text, 10);
}

std::optional<std::uint32_t> ParseDecimal(std::string_view text) { return ParseDigits(text, 10); }

}  // namespace pelmo::sim
