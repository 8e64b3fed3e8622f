#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmo::text {

/// Reads a signed decimal number as the parameter file does and keeps its low 8 bits:
/// leading white space, an optional sign, the digits up to the first non-digit; no digit
/// gives 0; values beyond the 32-bit signed range clamp to it first ("300" -> 0x2C, "-1" -> 0xFF).
[[nodiscard]] std::uint8_t DecimalByte(std::string_view piece);

/// Reads a base-16 number as the encoded-ID answer is read and keeps its low 8 bits:
/// leading white space, an optional sign, the hexadecimal digits that follow (either case);
/// no digit gives 0 and a minus sign negates ("1F" -> 0x1F, "5" -> 0x05, "-1" -> 0xFF).
[[nodiscard]] std::uint8_t HexByte(std::string_view piece);

/// A number of bytes as people read it: "0 B", "1023 B", "1.5 KiB", "20.0 MiB", "3.2 GiB" (binary
/// units, one decimal, rounded down so that it never promises room that is not there).
[[nodiscard]] std::string ByteCountText(std::uintmax_t bytes);

}  // namespace pelmo::text
