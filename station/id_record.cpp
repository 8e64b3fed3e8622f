/*
 * Builds the bytes of the ID record from the server's answer and the serial's text. HoldsHexId
 * should accept the answer before EncodedIdBytes converts its first 12 characters; IdRecordBytes
 * then joins the result with the text from SerialText.
 */
#include "station/id_record.h"

#include <cstdio>

#include "text/number_text.h"

namespace pelmo::station {

// Pads to at least six digits: 42 becomes "000042".
std::string SerialText(int serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", serial);
  return buf;
}

bool HoldsHexId(std::string_view answer) {
  if (answer.size() < 12) return false;
  for (std::size_t i = 0; i < 12; ++i) {
    const char c = answer[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// Two characters make one byte, so "0A1B..." starts 0x0A, 0x1B; pairs beyond the end become 0.
std::array<std::uint8_t, 6> EncodedIdBytes(std::string_view answer) {
  std::array<std::uint8_t, 6> id{};
  for (std::size_t k = 0; k < id.size(); ++k) {
    const std::size_t pos = 2 * k;
    id[k] = pos < answer.size() ? text::HexByte(answer.substr(pos, 2)) : std::uint8_t{0};
  }
  return id;
}

// The ID sits at bytes 4 to 9, where PrepareIdImage copies the expected ID from, and the serial's
// characters at 10 to 15.
std::array<std::uint8_t, 20> IdRecordBytes(const std::array<std::uint8_t, 6>& id, std::string_view serialText) {
  std::array<std::uint8_t, 20> bytes{};
  bytes[0] = 0x10;
  bytes[1] = 0xA0;
  bytes[2] = 0x00;
  bytes[3] = 0x00;
  for (std::size_t k = 0; k < 6; ++k) bytes[4 + k] = id[k];
  for (std::size_t i = 0; i < 6; ++i) {
    bytes[10 + i] = i < serialText.size() ? static_cast<std::uint8_t>(serialText[i]) : std::uint8_t{0xFF};
  }
  for (std::size_t i = 16; i < 20; ++i) bytes[i] = 0xFF;
  return bytes;
}

}  // namespace pelmo::station
