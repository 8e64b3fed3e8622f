// The Intel-HEX reader on any text. Data it accepts must survive being written out again as
// records and read back; a file it refuses yields no data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "params/hex_record.h"
#include "text/intel_hex.h"

using pelmo::fuzz::Require;
using pelmo::text::HexChunk;
using pelmo::text::HexErrorKind;

namespace {

struct Byte {
  std::uint64_t address;
  std::uint8_t value;
  bool operator==(const Byte&) const = default;
};

std::vector<Byte> Flatten(const std::vector<HexChunk>& chunks) {
  std::vector<Byte> out;
  for (const HexChunk& chunk : chunks) {
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i) out.push_back({chunk.address + std::uint64_t{i}, chunk.bytes[i]});
  }
  return out;
}

// The chunks as records of at most 16 bytes, each 64 KiB page under its own linear base.
std::string Rewrite(const std::vector<HexChunk>& chunks) {
  std::string text;
  for (const Byte& b : Flatten(chunks)) {
    const auto upper = static_cast<std::uint16_t>(b.address >> 16);
    const std::uint8_t base[] = {0x02, 0x00, 0x00, 0x04, static_cast<std::uint8_t>(upper >> 8),
                                 static_cast<std::uint8_t>(upper & 0xFF)};
    const std::uint8_t record[] = {0x01, static_cast<std::uint8_t>((b.address >> 8) & 0xFF),
                                   static_cast<std::uint8_t>(b.address & 0xFF), 0x00, b.value};
    text += pelmo::params::RecordLine(base) + "\n" + pelmo::params::RecordLine(record) + "\n";
  }
  return text + ":00000001FF\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pelmo::fuzz::AsText(data, size);
  const pelmo::text::HexContent content = pelmo::text::ParseHex(text);

  if (content.error.kind != HexErrorKind::kNone) {
    Require(content.chunks.empty(), "a refused file yields no data");
    Require(content.error.kind == HexErrorKind::kBadRecord || content.error.kind == HexErrorKind::kBadChecksum,
            "text in memory is refused for its records only");
    Require(!content.error.detail.empty(), "a refusal says why");
    Require(!pelmo::text::DescribeHexError(content.error).empty(), "a refusal can be described");
    return 0;
  }

  std::size_t dataBytes = 0;
  for (const HexChunk& chunk : content.chunks) {
    Require(!chunk.bytes.empty() && chunk.bytes.size() <= 255, "a chunk is part of one data record");
    Require(chunk.line >= 1, "a chunk names its line");
    Require(std::uint64_t{chunk.address} + chunk.bytes.size() <= (std::uint64_t{1} << 32),
            "a chunk stays inside the 32-bit address space");
    dataBytes += chunk.bytes.size();
  }
  Require(2 * dataBytes <= text.size(), "each data byte takes two digits");

  // Writing a large file out one byte per record is slow; the small ones cover the same paths.
  if (dataBytes > 4096) return 0;
  const pelmo::text::HexContent again = pelmo::text::ParseHex(Rewrite(content.chunks));
  Require(again.error.kind == HexErrorKind::kNone, "written-out data reads back");
  Require(Flatten(again.chunks) == Flatten(content.chunks), "written-out data reads back the same");
  return 0;
}
