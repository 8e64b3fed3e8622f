/*
 * Checks the conversion between bytes and hex text in both directions, and the counting of
 * characters in UTF-8 text.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <vector>

#include "text/hex_text.h"
#include "text/utf8_text.h"

namespace pelmo::text {
namespace {

TEST(HexText, TwoUpperCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x07, 0xFE, 0x00, 0xab};
  EXPECT_EQ(HexText(bytes), "07FE00AB");
  EXPECT_EQ(HexText({}), "");
}

TEST(HexText, ParsesPairsOfEitherCaseAndNothingElse) {
  const struct {
    const char* text;
    // An empty text gives an empty list, which is a valid result and differs from nullopt, the
    // answer to malformed text.
    std::optional<std::vector<std::uint8_t>> bytes;
  } cases[] = {
      {"07FE00AB", std::vector<std::uint8_t>{0x07, 0xFE, 0x00, 0xAB}},
      {"a1B2", std::vector<std::uint8_t>{0xA1, 0xB2}},
      {"", std::vector<std::uint8_t>{}},
      {"ABC", std::nullopt},
      {"0G", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x12", std::nullopt},
      {"12 34", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHexText(c.text), c.bytes);
  }
  // Writing and reading back must return the same bytes, including the extremes 0x00 and 0xFF.
  const std::uint8_t all[] = {0x00, 0x5A, 0xA5, 0xFF};
  EXPECT_EQ(ParseHexText(HexText(all)), std::vector<std::uint8_t>(std::begin(all), std::end(all)));
}

// The Chinese characters here take three bytes each, so "返回ok" is 8 bytes but 4 characters.
TEST(CharacterCount, CountsCharactersNotBytes) {
  EXPECT_EQ(CharacterCount("E01"), 3u);
  EXPECT_EQ(CharacterCount("错误代码"), 4u);
  EXPECT_EQ(CharacterCount("返回ok"), 4u);
  EXPECT_EQ(CharacterCount(""), 0u);
}

}  // namespace
}  // namespace pelmo::text
