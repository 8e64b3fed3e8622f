// The encoded-ID answer on its way to the ID record: the hex check, the ID bytes, the record
// bytes and their record line, and the character count of the short-answer rule. The first
// byte picks the serial text's length (0-7), the bytes after it the serial text, the rest the
// answer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/reply_text.h"
#include "params/hex_record.h"
#include "station/id_record.h"
#include "text/utf8_text.h"

using pelmo::fuzz::HexDigitValue;
using pelmo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = pelmo::fuzz::AsText(data, size);
  if (input.empty()) return 0;
  const std::size_t serialLength = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 8, input.size() - 1);
  const std::string_view serial = input.substr(1, serialLength);
  const std::string_view answer = input.substr(1 + serialLength);

  // Answers reach the station as UTF-8 (anything else became "?" on the way in).
  const std::size_t characters = pelmo::text::CharacterCount(answer);
  Require(characters <= answer.size(), "a character is at least one byte");
  if (pelmo::net::ValidUtf8OrQuestionMarks(answer) == answer) {
    Require(answer.empty() == (characters == 0), "only an empty answer has no character");
    Require(4 * characters >= answer.size(), "a character is at most four bytes");
  }

  const bool holdsId = pelmo::station::HoldsHexId(answer);
  bool twelveDigits = answer.size() >= 12;
  for (std::size_t i = 0; twelveDigits && i < 12; ++i) twelveDigits = HexDigitValue(answer[i]) >= 0;
  Require(holdsId == twelveDigits, "an ID is twelve hexadecimal digits");

  const std::array<std::uint8_t, 6> id = pelmo::station::EncodedIdBytes(answer);
  if (holdsId) {
    for (std::size_t k = 0; k < id.size(); ++k) {
      const int value = HexDigitValue(answer[2 * k]) * 16 + HexDigitValue(answer[2 * k + 1]);
      Require(id[k] == value, "ID bytes are the answer's digit pairs");
    }
  }

  const std::array<std::uint8_t, 20> bytes = pelmo::station::IdRecordBytes(id, serial);
  Require(bytes[0] == 0x10 && bytes[1] == 0xA0 && bytes[2] == 0x00 && bytes[3] == 0x00,
          "the ID record is a 16-byte data record at 0xA000");
  for (std::size_t k = 0; k < 6; ++k) Require(bytes[4 + k] == id[k], "the ID bytes follow the header");

  // The record line: 43 characters, upper-case digits, its bytes given back, summing to 0.
  const std::string line = pelmo::params::RecordLine(bytes);
  Require(line.size() == 43 && line[0] == ':', "an ID record line is 43 characters after ':'");
  unsigned sum = 0;
  for (std::size_t i = 0; i < 21; ++i) {
    const char high = line[1 + 2 * i];
    const char low = line[2 + 2 * i];
    Require(pelmo::fuzz::IsUpperHexDigit(high) && pelmo::fuzz::IsUpperHexDigit(low), "upper-case hex digits only");
    const unsigned value = static_cast<unsigned>(HexDigitValue(high) * 16 + HexDigitValue(low));
    if (i < bytes.size()) Require(value == bytes[i], "the line carries the record bytes");
    sum += value;
  }
  Require(sum % 256 == 0, "the checksum verifies");
  return 0;
}
