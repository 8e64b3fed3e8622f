#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pelmo::test {

/// One Intel-HEX record with its checksum, written here rather than with the station's own hex
/// text, so that a fault there cannot hide in the test's input.
inline std::string Record(std::uint8_t type, std::uint16_t offset, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                     static_cast<std::uint8_t>(offset >> 8),
                                     static_cast<std::uint8_t>(offset & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
  std::string text = ":";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

/// Records joined into the text of a HEX file, lines ending in CR LF as the station writes them.
inline std::string HexFile(std::initializer_list<std::string> records) {
  std::string text;
  for (const auto& r : records) text += r + "\r\n";
  return text;
}

inline const std::string kEndRecord = ":00000001FF";

}  // namespace pelmo::test
