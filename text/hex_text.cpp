/*
 * Turns bytes into hex text by table lookup, high nibble first: 0xAB picks digits 10 and 11, "AB".
 */
#include "text/hex_text.h"

namespace pelmo::text {

std::string HexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace pelmo::text
