/*
 * Checks how raw reply bytes become station text: each chunk is cut at its first zero byte, the
 * remains are joined, and ill-formed UTF-8 is replaced by question marks.
 */
#include "net/reply_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmo::net {
namespace {

// An unfinished but so far valid sequence gets one mark, as E8 BF does. A byte that cannot
// continue a character is judged afresh, so ED A0 80 gets three marks and E8 41 keeps its A.
TEST(ReplyText, KeepsValidUtf8AndMarksEachIllFormedSequence) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "A,http://h/a.hex|B", "A,http://h/a.hex|B"},
      {"chinese", "返回信息错误", "返回信息错误"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a?z"},
      {"latin-1 byte", "caf\xE9!", "caf?!"},
      {"truncated character at the end", "ab\xE8\xBF", "ab?"},
      {"truncated character before ascii", "\xE8\xBFx", "?x"},
      {"overlong form", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"invalid lead", "\xFF\xFE", "??"},
      {"bad byte inside a character", "\xE8\x41", "?A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyToStationText(c.raw), c.text) << c.name;
  }
}

// The cuts leave 10 letters of the first chunk and all but the last byte of the second.
TEST(ReplyText, ZeroByteEndsOnlyItsOwnChunk) {
  const std::size_t chunk = kReplyChunkSize;
  std::string first(chunk, 'a');
  first[10] = '\0';
  std::string second(chunk, 'b');
  second[chunk - 1] = '\0';
  const std::string third = "tail";
  EXPECT_EQ(ReplyToStationText(first + second + third),
            std::string(10, 'a') + std::string(chunk - 1, 'b') + "tail");

  // A zero byte as the first byte of a chunk drops that whole chunk.
  EXPECT_EQ(ReplyToStationText(std::string(chunk, 'x') + std::string(1, '\0') + "lost"), std::string(chunk, 'x'));
}

// Checking UTF-8 chunk by chunk would turn this character into question marks.
TEST(ReplyText, CharacterSplitAcrossChunksStaysWhole) {
  // "错" is three bytes; its first byte ends the first chunk.
  const std::string body = std::string(kReplyChunkSize - 1, 'a') + "错";
  EXPECT_EQ(ReplyToStationText(body), body);
}

}  // namespace
}  // namespace pelmo::net
