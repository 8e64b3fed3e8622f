#include "net/reply_text.h"

#include <algorithm>
#include <cstdint>

namespace pelmo::net {
namespace {

struct LeadByte {
  int continuations = -1;  // -1: not a lead byte
  std::uint8_t firstMin = 0x80;
  std::uint8_t firstMax = 0xBF;
};

// Well-formed UTF-8 byte sequences: the lead decides the length and the range of the first
// continuation byte (which rules out overlong forms, surrogates and values past U+10FFFF).
LeadByte Classify(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

}  // namespace

std::string ValidUtf8OrQuestionMarks(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const LeadByte lead = Classify(b);
    if (lead.continuations < 0) {
      out += '?';
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool whole = true;
    for (int k = 0; k < lead.continuations; ++k) {
      if (i + len >= bytes.size()) {
        whole = false;
        break;
      }
      const auto c = static_cast<std::uint8_t>(bytes[i + len]);
      const std::uint8_t lo = k == 0 ? lead.firstMin : 0x80;
      const std::uint8_t hi = k == 0 ? lead.firstMax : 0xBF;
      if (c < lo || c > hi) {
        whole = false;
        break;
      }
      ++len;
    }
    if (whole) {
      out.append(bytes.substr(i, len));
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

std::string ReplyToStationText(std::string_view raw) {
  // The reply is read in fixed chunks and each chunk is taken as zero-terminated text, so a
  // zero byte ends its chunk only; later chunks still count.
  std::string joined;
  joined.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size(); at += kReplyChunkSize) {
    const std::string_view chunk = raw.substr(at, kReplyChunkSize);
    joined.append(chunk.substr(0, std::min(chunk.find('\0'), chunk.size())));
  }
  return ValidUtf8OrQuestionMarks(joined);
}

}  // namespace pelmo::net
