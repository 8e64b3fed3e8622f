#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::text {

/// Data bytes at consecutive addresses, from one data record (or half of one that wraps).
struct HexChunk {
  std::uint32_t address = 0;          ///< Address of the first byte.
  std::vector<std::uint8_t> bytes;    ///< The bytes, in address order.
  std::size_t line = 0;               ///< Line of the record, counted from 1.
};

/// What is wrong with a HEX file.
enum class HexErrorKind {
  kNone,            ///< The file is good.
  kFileUnreadable,  ///< Missing or not readable.
  kBadRecord,       ///< A record breaks the format, or the end-of-file record is missing.
  kBadChecksum,     ///< A record's bytes do not sum to 0 modulo 256.
  kFileTooLarge,    ///< Larger than kMaxHexFileSize; not read.
};

/// The largest HEX file read: far beyond the 384 KiB of main flash, small enough to hold in memory.
inline constexpr std::size_t kMaxHexFileSize = std::size_t{64} * 1024 * 1024;

/// The first fault found in a HEX file.
struct HexError {
  HexErrorKind kind = HexErrorKind::kNone;  ///< What is wrong.
  std::size_t line = 0;                     ///< Line of the fault, 0 when it belongs to no line.
  std::string detail;                       ///< The precise reason.
};

/// The data of a whole HEX file, or the first fault in it.
struct HexContent {
  std::vector<HexChunk> chunks;  ///< Data in file order; empty when there is an error.
  HexError error;                ///< kNone when the whole file is good.
};

/// Reads Intel-HEX text: records 00-05, 02/04 set the base address, every checksum is checked,
/// offsets wrap inside their 64 KiB window, and the text must reach an end-of-file record.
[[nodiscard]] HexContent ParseHex(std::string_view text);

/// Reads and parses a HEX file; one larger than kMaxHexFileSize is refused unread.
[[nodiscard]] HexContent ReadHexFile(const std::string& path);

/// One line of text for an error: "bad checksum in line 3: ...".
[[nodiscard]] std::string DescribeHexError(const HexError& error);

}  // namespace pelmo::text
