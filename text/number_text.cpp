/*
 * Reads short numbers leniently into single bytes and formats byte counts for people. Both byte
 * readers share ReadClamped, which stops quietly at the first unusable character, and LowByte,
 * which keeps the last 8 bits.
 */
#include "text/number_text.h"

#include <cstdint>
#include <iterator>
#include <limits>

namespace pelmo::text {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// strtol-style reading into a value clamped to the 32-bit signed range; the clamp keeps the
// arithmetic defined however many digits a piece holds.
std::int64_t ReadClamped(std::string_view s, int base) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // One above the largest positive value, so that a minus sign can still reach the 32-bit minimum;
  // a positive result is cut by one afterwards. "4294967296" therefore clamps to 0x7FFFFFFF and
  // ends as byte 0xFF, not 0x00.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i], base);
    if (d < 0) break;
    magnitude = magnitude * base + d;
    if (magnitude > kLimit) magnitude = kLimit;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
  return value;
}

std::uint8_t LowByte(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFFu); }

}  // namespace

std::uint8_t DecimalByte(std::string_view piece) { return LowByte(ReadClamped(piece, 10)); }

std::uint8_t HexByte(std::string_view piece) { return LowByte(ReadClamped(piece, 16)); }

std::string ByteCountText(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  std::uintmax_t whole = bytes / 1024;
  std::uintmax_t rest = bytes % 1024;  // below one unit, in the unit below
  while (whole >= 1024 && unit + 1 < std::size(kUnits)) {
    // The older, smaller remainder is dropped, which can only round down. For 1572864 bytes, whole
    // goes from 1536 to 1 and rest becomes 512, so 5120 / 1024 gives "1.5 MiB".
    rest = whole % 1024;
    whole /= 1024;
    ++unit;
  }
  return std::to_string(whole) + "." + std::to_string(rest * 10 / 1024) + " " + kUnits[unit];
}

}  // namespace pelmo::text
