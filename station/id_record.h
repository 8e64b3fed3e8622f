#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelmo::station {

/// Placeholder record in "foo.hex" that the ID record replaces (16 bytes at offset 0xA000).
inline constexpr std::string_view kIdMarkerLine = ":10A000000102030405FFFFFFFFFFFFFFFFFFFFFF4C";

/// Answers shorter than this many characters are error codes of the server.
inline constexpr std::size_t kShortestUsableAnswer = 5;

/// The serial text sent to the server and written into the ID record ("%06d").
[[nodiscard]] std::string SerialText(int serial);

/// True when the answer's first 12 characters are hexadecimal digits, so it can carry an ID.
[[nodiscard]] bool HoldsHexId(std::string_view answer);

/// The six encoded-ID bytes: characters 2k and 2k+1 of the answer read as base 16, low 8 bits;
/// missing characters read as nothing (0).
[[nodiscard]] std::array<std::uint8_t, 6> EncodedIdBytes(std::string_view answer);

/// The 20 bytes of the ID record before its checksum: 0x10, 0xA0 0x00, type 0, the six ID
/// bytes, the first six characters of the serial text, four 0xFF.
[[nodiscard]] std::array<std::uint8_t, 20> IdRecordBytes(const std::array<std::uint8_t, 6>& id,
                                                         std::string_view serialText);

}  // namespace pelmo::station
