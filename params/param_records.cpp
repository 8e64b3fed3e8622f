/*
 * Turns one block of decimal numbers into HEX data records, tracing each and appending it to the
 * caller's list. The count is checked before the first append, so a refused line adds nothing.
 */
#include "params/param_records.h"

#include <array>
#include <span>
#include <utility>

#include "params/hex_record.h"
#include "platform/trace.h"
#include "text/number_text.h"
#include "text/split_text.h"

namespace pelmo::params {
namespace {

constexpr std::size_t kValueCount = 100;
constexpr std::size_t kRecordCount = 6;
constexpr std::size_t kRecordSize = 16;

}  // namespace

bool ParamLineToHexRecords(std::uint32_t base, const std::string& valueText, std::vector<std::string>& records) {
  std::vector<std::string> pieces;
  text::SplitText(valueText, " ", pieces);
  if (pieces.size() != kValueCount) return false;

  // All 100 count and are read; only the first 96 reach the records.
  std::array<std::uint8_t, kValueCount> values{};
  for (std::size_t i = 0; i < kValueCount; ++i) values[i] = text::DecimalByte(pieces[i]);

  for (std::size_t r = 0; r < kRecordCount; ++r) {
    // The mask keeps the address within 16 bits; base 0xB000 gives 0xB000, 0xB010 and so on up to
    // 0xB050.
    const auto address = static_cast<std::uint16_t>((base + kRecordSize * r) & 0xFFFFu);
    const std::span<const std::uint8_t, kRecordSize> data(values.data() + kRecordSize * r, kRecordSize);
    std::string record = DataRecordLine(address, data);
    platform::Trace(record + "\r\n");
    // Moved only after the trace, which still needs the text.
    records.push_back(std::move(record));
  }
  return true;
}

}  // namespace pelmo::params
