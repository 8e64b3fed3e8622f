/*
 * Converts between bytes or numbers and their text forms; each parser accepts its whole input or
 * returns nullopt.
 */
#include "sim/hex_text.h"

#include <charconv>

namespace pelmo::sim {

std::string ToHexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0x3A gives "3A".
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // For "1G" from_chars stops after the 1, so only the end check rejects the pair.
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(value);
  }
  return bytes;
}

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  // A bare "0x" keeps base 10 and is refused, because parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // 4294967296 does not fit 32 bits and fails through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pelmo::sim
