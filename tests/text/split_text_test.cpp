/*
 * Checks that splitting drops empty pieces, matches the whole delimiter byte for byte, and adds to
 * the caller's list instead of replacing it.
 */
#include "text/split_text.h"

#include <gtest/gtest.h>

namespace pelmo::text {
namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
  std::string text;
  std::string delimiter;
  Pieces expected;
};

TEST(SplitText, AppendsTheNonEmptyPieces) {
  const SplitCase cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {"abc", "|", {"abc"}},
      {"1ab2ab", "ab", {"1", "2"}},
      {"A,U1||B,U2|", "|", {"A,U1", "B,U2"}},
      {" a  b ", " ", {"a", "b"}},
      {"x\r\n", "|", {"x\r\n"}},  // pieces are never trimmed
      {"Aa,aA", "a", {"A", ",", "A"}},  // case-sensitive
      // UTF-8: the delimiter's bytes inside a character never match a different character.
      {"烧录,序列号", ",", {"烧录", "序列号"}},
      {"错误代码:中文", "误", {"错", "代码:中文"}},
  };
  // The list is new for each case because SplitText appends; a shared one would carry pieces over
  // from the case before.
  for (const auto& c : cases) {
    Pieces pieces;
    SplitText(c.text, c.delimiter, pieces);
    EXPECT_EQ(pieces, c.expected) << "text '" << c.text << "' at '" << c.delimiter << "'";
  }
}

TEST(SplitText, NeverClearsTheList) {
  // The entry put in beforehand must stay first, and the second call, which finds only delimiters,
  // must add nothing.
  Pieces pieces{"old"};
  SplitText("a|b", "|", pieces);
  SplitText("|||", "|", pieces);
  EXPECT_EQ(pieces, (Pieces{"old", "a", "b"}));
}

}  // namespace
}  // namespace pelmo::text
