#include <gtest/gtest.h>

#include "text/hex_text.h"
#include "text/utf8_text.h"

namespace pelmo::text {
namespace {

TEST(HexText, TwoUpperCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x07, 0xFE, 0x00, 0xab};
  EXPECT_EQ(HexText(bytes), "07FE00AB");
  EXPECT_EQ(HexText({}), "");
}

TEST(CharacterCount, CountsCharactersNotBytes) {
  EXPECT_EQ(CharacterCount("E01"), 3u);
  EXPECT_EQ(CharacterCount("错误代码"), 4u);
  EXPECT_EQ(CharacterCount("返回ok"), 4u);
  EXPECT_EQ(CharacterCount(""), 0u);
}

}  // namespace
}  // namespace pelmo::text
