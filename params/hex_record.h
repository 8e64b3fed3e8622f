#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelmo::params {

/// Intel-HEX checksum of the given record bytes: (256 - byte sum) mod 256, so 00 when the sum is.
[[nodiscard]] std::uint8_t RecordChecksum(std::span<const std::uint8_t> bytes);

/// Record text: ":" then each byte and the checksum of them all as upper-case "%02X", no line end.
[[nodiscard]] std::string RecordLine(std::span<const std::uint8_t> bytes);

/// 43-character data record (count 0x10, address high byte first, type 00) for 16 data bytes.
[[nodiscard]] std::string DataRecordLine(std::uint16_t address, std::span<const std::uint8_t, 16> data);

}  // namespace pelmo::params
