// The parameter file on its way to the parameter image. The input is the parameter text as
// the import joins it; after a zero byte, if there is one, come the template's lines, else the
// shipped template's layout is used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "params/parameter_image.h"

using pelmo::fuzz::HexDigitValue;
using pelmo::fuzz::Require;
using pelmo::params::kParameterBlockCount;

namespace {

constexpr std::array<std::uint32_t, kParameterBlockCount> kBases{0xB000, 0xB800, 0xC000, 0xC800, 0xD000, 0xD800};

// The layout of q58_parameters.hex: a base record, six erased records per block, the end.
std::vector<std::string> ShippedTemplate() {
  std::vector<std::string> lines{":020000040015E5"};
  for (const std::uint32_t base : kBases) {
    for (std::uint32_t r = 0; r < 6; ++r) {
      char key[8];
      std::snprintf(key, sizeof key, ":10%04X", static_cast<unsigned>(base + 0x10 * r));
      lines.push_back(std::string(key) + "00" + std::string(32, 'F') + "00");
    }
  }
  lines.emplace_back(":00000001FF");
  return lines;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The 16-bit address of a record line, read from its digits.
std::uint32_t RecordAddress(const std::string& record) {
  std::uint32_t address = 0;
  for (std::size_t i = 3; i < 7; ++i) address = address * 16 + static_cast<std::uint32_t>(HexDigitValue(record[i]));
  return address;
}

void CheckRecord(const std::string& record) {
  Require(record.size() == 43 && record[0] == ':', "a record line is 43 characters after ':'");
  unsigned sum = 0;
  for (std::size_t i = 1; i < record.size(); i += 2) {
    Require(pelmo::fuzz::IsUpperHexDigit(record[i]) && pelmo::fuzz::IsUpperHexDigit(record[i + 1]),
            "a record line holds upper-case hex digits only");
    sum += static_cast<unsigned>(HexDigitValue(record[i]) * 16 + HexDigitValue(record[i + 1]));
  }
  Require(sum % 256 == 0, "a record line's checksum verifies");
  Require(record.compare(1, 2, "10") == 0 && record.compare(7, 2, "00") == 0, "a record is a 16-byte data record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pelmo::fuzz::AsText(data, size);
  const std::size_t zero = input.find('\0');
  const std::string parameterText(input.substr(0, zero));
  const std::vector<std::string> templateLines =
      zero == std::string_view::npos ? ShippedTemplate() : Lines(input.substr(zero + 1));

  const pelmo::params::ParameterBlocks blocks = pelmo::params::ParseParameterText(parameterText);

  // A well-formed block gives its six records at its base, in order; a malformed one none.
  std::size_t wellFormed = 0;
  for (std::size_t n = 0; n < kParameterBlockCount; ++n) {
    if (!blocks.malformed[n]) ++wellFormed;
  }
  Require(blocks.records.size() == 6 * wellFormed, "six records per well-formed block, none per malformed one");
  Require(blocks.anyMalformed() == (wellFormed < kParameterBlockCount), "anyMalformed says whether a block is");
  std::size_t next = 0;
  for (std::size_t n = 0; n < kParameterBlockCount; ++n) {
    if (blocks.malformed[n]) continue;
    for (std::uint32_t r = 0; r < 6; ++r, ++next) {
      const std::string& record = blocks.records[next];
      CheckRecord(record);
      Require(RecordAddress(record) == kBases[n] + 0x10 * r, "a block's records lie at its base, in order");
    }
  }

  // The image: one CR LF line per template line, a template line replaced only by a record with its key.
  const std::string image = pelmo::params::ParameterImageText(templateLines, blocks.records);
  std::string_view rest(image);
  for (const std::string& line : templateLines) {
    const std::size_t end = rest.find("\r\n");
    Require(end != std::string_view::npos, "every template line ends with CR LF in the image");
    const std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (out == line) continue;
    bool replaced = false;
    for (const std::string& record : blocks.records) {
      if (out == record && std::string_view(line).substr(0, 7) == std::string_view(record).substr(0, 7)) {
        replaced = true;
        break;
      }
    }
    Require(replaced, "a template line is kept or replaced by the record with its key");
  }
  Require(rest.empty(), "the image holds the template's lines and nothing more");
  return 0;
}
