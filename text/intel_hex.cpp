/*
 * Turns Intel-HEX text into chunks of bytes with absolute addresses, or into the first fault
 * found. ReadHexFile loads a regular file of bounded size and passes the text to ParseHex, which
 * takes it line by line. Each record must pass the decoding, length and checksum tests before its
 * type is acted on; address records move a running base that later data records build on. That
 * state lives inside one ParseHex call, so calls do not affect each other. DescribeHexError turns
 * the resulting error into one line of text.
 */
#include "text/intel_hex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "text/hex_text.h"

namespace pelmo::text {
namespace {

enum RecordType : std::uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegment = 0x02,
  kStartSegment = 0x03,
  kExtendedLinear = 0x04,
  kStartLinear = 0x05,
};

// A record's offset field has 16 bits, so it reaches exactly this many addresses above the base.
constexpr std::uint32_t kWindow = 0x10000;

[[nodiscard]] std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

[[nodiscard]] std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

/// Decodes the hex digits after ':' into bytes, or says why it cannot.
[[nodiscard]] std::optional<std::string> DecodeBytes(std::string_view digits,
                                                     std::vector<std::uint8_t>& bytes) {
  // Tested before the digits are parsed, so that an odd count gets its own reason.
  if (digits.size() % 2 != 0) return "odd number of hex digits";
  auto decoded = ParseHexText(digits);
  if (!decoded) return "character that is not a hex digit";
  bytes = std::move(*decoded);
  return std::nullopt;
}

/// The data length each non-data record type requires.
[[nodiscard]] std::optional<std::size_t> FixedLength(std::uint8_t type) {
  switch (type) {
    case kEndOfFile: return 0;
    case kExtendedSegment:
    case kExtendedLinear: return 2;
    case kStartSegment:
    case kStartLinear: return 4;
    // Also the answer for kData, whose length is free; ParseHex handles data records before it
    // asks.
    default: return std::nullopt;
  }
}

/// Appends a data record's bytes, split in two where the offset wraps at the 64 KiB window.
void AddData(std::uint32_t base, std::uint32_t offset, const std::uint8_t* data, std::size_t count,
             std::size_t line, std::vector<HexChunk>& chunks) {
  while (count > 0) {
    // With offset 0xFFFE and 4 bytes, the first run is min(4, 2) = 2 bytes at base + 0xFFFE and
    // the second is 2 bytes at base + 0. The offset must be below kWindow on entry, or the run
    // would not advance the loop. A count of 0 adds no chunk.
    const std::size_t run = std::min<std::size_t>(count, kWindow - offset);
    chunks.push_back({base + offset, {data, data + run}, line});
    data += run;
    count -= run;
    offset = 0;
  }
}

}  // namespace

HexContent ParseHex(std::string_view text) {
  HexContent content;
  // Drops the chunks gathered so far, so a caller never gets part of a file together with an
  // error.
  const auto fail = [&content](HexErrorKind kind, std::size_t line, std::string detail) {
    content.chunks.clear();
    content.error = {kind, line, std::move(detail)};
    return content;
  };

  std::uint32_t base = 0;
  std::size_t lineNumber = 0;
  std::vector<std::uint8_t> bytes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // A last line without a newline is still parsed: find gives npos, substr takes the rest, and
    // the text becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;

    const std::string_view line = Trim(raw);
    // Blank lines are skipped after they are counted, so reported numbers match the file's own
    // lines.
    if (line.empty()) continue;
    if (line.front() != ':') return fail(HexErrorKind::kBadRecord, lineNumber, "no ':' at the start");
    if (auto why = DecodeBytes(line.substr(1), bytes)) {
      return fail(HexErrorKind::kBadRecord, lineNumber, *why);
    }
    // Count, two offset bytes, type and checksum make 5 bytes even without data; the fixed indexes
    // below rely on it.
    if (bytes.size() < 5) return fail(HexErrorKind::kBadRecord, lineNumber, "record too short");
    const std::size_t count = bytes[0];
    if (bytes.size() != count + 5) {
      return fail(HexErrorKind::kBadRecord, lineNumber,
                  "byte count " + std::to_string(count) + " but " +
                      std::to_string(bytes.size() - 5) + " data bytes");
    }
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    if (sum % 256 != 0) {
      // For 00 00 00 01 FE the sum is 255; without the last byte it is 1, so 256 - 1 = 0xFF is
      // expected. The outer modulo turns 256 into 0 when the other bytes already sum to a multiple
      // of 256.
      const unsigned expected = (256 - (sum - bytes.back()) % 256) % 256;
      return fail(HexErrorKind::kBadChecksum, lineNumber,
                  "checksum " + Hex2(bytes.back()) + ", expected " + Hex2(expected));
    }

    const std::uint32_t offset = static_cast<std::uint32_t>(bytes[1] << 8 | bytes[2]);
    const std::uint8_t type = bytes[3];
    const std::uint8_t* data = bytes.data() + 4;
    if (type == kData) {
      AddData(base, offset, data, count, lineNumber, content.chunks);
      continue;
    }
    const auto fixed = FixedLength(type);
    if (!fixed) return fail(HexErrorKind::kBadRecord, lineNumber, "unknown record type " + Hex2(type));
    if (count != *fixed) {
      return fail(HexErrorKind::kBadRecord, lineNumber,
                  "record type " + Hex2(type) + " needs " + std::to_string(*fixed) +
                      " data bytes, has " + std::to_string(count));
    }
    if (type == kEndOfFile) return content;  // what follows the end record is not read
    // Every record left has at least two data bytes; only 02 and 04 use them.
    const std::uint32_t value = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
    // Each address record replaces the base instead of adding to it: here 0x1000 gives 0x10000,
    // while in a type 04 record 0x0800 gives 0x08000000.
    if (type == kExtendedSegment) base = value << 4;
    if (type == kExtendedLinear) base = value << 16;
  }
  return fail(HexErrorKind::kBadRecord, 0, "no end-of-file record");
}

HexContent ReadHexFile(const std::string& path) {
  const auto refuse = [](HexErrorKind kind, std::string detail) {
    HexContent refused;
    refused.error = {kind, 0, std::move(detail)};
    return refused;
  };
  const std::string tooLarge =
      path + " is larger than " + std::to_string(kMaxHexFileSize >> 20) + " MiB";
  // Without blocking: a FIFO or a device in a firmware's or template's place is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return refuse(HexErrorKind::kFileUnreadable, "cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Asks about the opened descriptor, not the path, so the answer holds for the very file that is
  // read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse(HexErrorKind::kFileUnreadable, "cannot open " + path + ": not a regular file");
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st.st_size > static_cast<off_t>(kMaxHexFileSize)) {
    ::close(fd);
    return refuse(HexErrorKind::kFileTooLarge, tooLarge);
  }
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may overwrite errno.
      std::string detail = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return refuse(HexErrorKind::kFileUnreadable, std::move(detail));
    }
    if (n == 0) break;
    // A pipe, or a file that grows while it is read, has no size to check up front.
    if (text.size() + static_cast<std::size_t>(n) > kMaxHexFileSize) {
      ::close(fd);
      return refuse(HexErrorKind::kFileTooLarge, tooLarge);
    }
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseHex(text);
}

std::string DescribeHexError(const HexError& error) {
  std::string what;
  switch (error.kind) {
    case HexErrorKind::kNone: return "no error";
    case HexErrorKind::kFileUnreadable: what = "HEX file missing or unreadable"; break;
    case HexErrorKind::kBadRecord: what = "bad record"; break;
    case HexErrorKind::kBadChecksum: what = "bad checksum"; break;
    case HexErrorKind::kFileTooLarge: what = "HEX file too large"; break;
  }
  if (error.line > 0) what += " in line " + std::to_string(error.line);
  return what + ": " + error.detail;
}

}  // namespace pelmo::text
