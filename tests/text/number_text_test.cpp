/*
 * Checks how numbers are read from loosely written text and how byte counts are shown, with tables
 * that pin the odd inputs: signs, leading blanks, trailing junk and values out of range.
 */
#include "text/number_text.h"

#include <gtest/gtest.h>

namespace pelmo::text {
namespace {

struct ByteCase {
  const char* piece;
  std::uint8_t expected;
};

// The number is read up to the first character that does not fit, then cut to its low byte: 300 is
// 0x12C and gives 0x2C, and "0x1F" stops at the x and gives 0.
TEST(DecimalByte, ReadsLikeTheParameterFile) {
  const ByteCase cases[] = {
      {"0", 0x00},           {"255", 0xFF},         {"256", 0x00},        {"300", 0x2C},
      {"-1", 0xFF},          {"+7", 0x07},          {"  \t12", 0x0C},     {"12abc", 0x0C},
      {"0x1F", 0x00},        {"abc", 0x00},         {"", 0x00},           {"-", 0x00},
      {"99999999999", 0xFF},  // clamped to 2147483647
      {"-99999999999", 0x00},  // clamped to -2147483648
      {"2147483647", 0xFF},  {"-2147483648", 0x00}, {"2147483648", 0xFF}, {"1\t2", 0x01},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalByte(c.piece), c.expected) << "piece '" << c.piece << "'";
}

TEST(HexByte, ReadsLikeTheEncodedIdAnswer) {
  const ByteCase cases[] = {
      {"00", 0x00}, {"1F", 0x1F}, {"1f", 0x1F}, {"FF", 0xFF}, {"5", 0x05}, {"", 0x00},
      {"G1", 0x00}, {"1G", 0x01}, {" A", 0x0A}, {"-1", 0xFF}, {"+F", 0x0F}, {"<h", 0x00},
  };
  for (const auto& c : cases) EXPECT_EQ(HexByte(c.piece), c.expected) << "piece '" << c.piece << "'";
}

// Room on a disk as the operator reads it: never more than there is (rounded down).
TEST(ByteCountText, BinaryUnitsOneDecimalRoundedDown) {
  // Rounding down keeps 1048575 bytes at "1023.9 KiB" instead of "1024.0 KiB", and the largest
  // count, one byte short of 16 EiB, at "15.9 EiB".
  const struct {
    std::uintmax_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KiB"},          {1535, "1.4 KiB"},
      {1536, "1.5 KiB"},    {1048575, "1023.9 KiB"}, {1048576, "1.0 MiB"},      {5ULL << 30, "5.0 GiB"},
      {(3ULL << 40) + (1ULL << 39), "3.5 TiB"},     {UINTMAX_MAX, "15.9 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace pelmo::text
