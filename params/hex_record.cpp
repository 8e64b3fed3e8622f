/*
 * Builds Intel-HEX lines in memory: the header and data bytes are laid out first, then summed,
 * then turned into text with the checksum last.
 */
#include "params/hex_record.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "text/hex_text.h"

namespace pelmo::params {

std::uint8_t RecordChecksum(std::span<const std::uint8_t> bytes) {
  const unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
  // The outer modulo turns 256 into 0; a sum of 448 gives 256 - 192 = 64, so 0x40.
  return static_cast<std::uint8_t>((256u - sum % 256u) % 256u);
}

std::string RecordLine(std::span<const std::uint8_t> bytes) {
  const std::uint8_t checksum = RecordChecksum(bytes);
  return ":" + text::HexText(bytes) + text::HexText({&checksum, 1});
}

std::string DataRecordLine(std::uint16_t address, std::span<const std::uint8_t, 16> data) {
  std::array<std::uint8_t, 20> bytes{};
  bytes[0] = 0x10;
  bytes[1] = static_cast<std::uint8_t>(address >> 8);
  bytes[2] = static_cast<std::uint8_t>(address & 0xFF);
  bytes[3] = 0x00;
  std::copy(data.begin(), data.end(), bytes.begin() + 4);
  return RecordLine(bytes);
}

}  // namespace pelmo::params
