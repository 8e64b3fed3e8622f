/*
 * Checks how one block of decimal numbers becomes Intel HEX text, from the checksum of a single
 * record up to the six records that a block adds to a list. Expected record lines are mostly
 * literals, so they do not lean on the functions under test. Lists that already hold entries show
 * that good text appends and that bad text leaves the list alone. Two tests route the trace into a
 * local string and have to detach that sink before the string goes out of scope.
 */
#include "params/param_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "params/hex_record.h"
#include "platform/trace.h"

namespace pelmo::params {
namespace {

// "first first+1 ... " as the parameter file writes a block.
std::string Count(int first, int n, const std::string& gap = " ") {
  std::string text;
  // The gap goes before every number but the first, so Count(51, 50) runs from 51 to 100 with no
  // trailing gap.
  for (int i = 0; i < n; ++i) text += (i ? gap : "") + std::to_string(first + i);
  return text;
}

std::string Repeat(const std::string& piece, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + piece;
  return text;
}

TEST(HexRecord, ChecksumAndRecordText) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint8_t checksum;
    const char* line;
  };
  // The checksum is the two's complement of the sum's low byte: 02+04+15 = 0x1B gives E5, while
  // 80+80 = 0x100 gives 00.
  const Case cases[] = {
      {{}, 0x00, ":00"},
      {{0x00, 0x00, 0x00, 0x01}, 0xFF, ":00000001FF"},             // end-of-file record
      {{0x02, 0x00, 0x00, 0x04, 0x00, 0x15}, 0xE5, ":020000040015E5"},  // extended linear address
      {{0x80, 0x80}, 0x00, ":808000"},                               // sum a multiple of 256
      {{0x10, 0xA0, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, '1', '0', '0', '0', '0', '0', 0, 0, 0, 0},
       0xC5, ":10A00000123456789ABC31303030303000000000C5"},         // ID record form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordChecksum(c.bytes), c.checksum) << c.line;
    EXPECT_EQ(RecordLine(c.bytes), c.line);
  }
}

TEST(ParamLineToHexRecords, BuildsSixRecordsFromTheFirst96Values) {
  struct Case {
    const char* what;
    std::uint32_t base;
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> records;  // index -> expected record text
  };
  const std::string oneTo100 = Count(1, 100);
  // In the clamping case the first two numbers become the limits of int and keep their low bytes,
  // FF and 00. 300 is 0x12C and gives 2C, -1 gives FF, 0x1F stops at the x and gives 00, and 12abc
  // gives 0C. At base 0xFFF0 the second record would lie at 0x10000 and is written as 0000.
  const Case cases[] = {
      {"1 to 100", 0xB000, oneTo100,
       {{0, ":10B000000102030405060708090A0B0C0D0E0F10B8"},
        {1, ":10B010001112131415161718191A1B1C1D1E1F20A8"},
        {5, ":10B050005152535455565758595A5B5C5D5E5F6068"}}},
      {"all zero", 0xB000, Repeat("0", 100),
       {{0, ":10B000000000000000000000000000000000000040"}, {1, ":10B010000000000000000000000000000000000030"}}},
      {"checksum 00", 0xB000, "64 " + Repeat("0", 99), {{0, ":10B000004000000000000000000000000000000000"}}},
      {"runs of spaces, spaces at both ends", 0xB000, "   " + Count(1, 100, "    ") + "  ",
       {{0, ":10B000000102030405060708090A0B0C0D0E0F10B8"}, {1, ":10B010001112131415161718191A1B1C1D1E1F20A8"}}},
      {"values 97 to 100 need not be numbers", 0xB000, Count(1, 96) + " x 0x1F - 99999999999999",
       {{5, ":10B050005152535455565758595A5B5C5D5E5F6068"}}},
      {"clamping, low 8 bits, partial numbers", 0xB000,
       "99999999999 -99999999999 300 -1 0x1F 12abc " + Repeat("0", 94),
       {{0, ":10B00000FF002CFF000C000000000000000000000A"}}},
      {"address wraps to 16 bits", 0xFFF0, oneTo100,
       {{0, ":10FFF0000102030405060708090A0B0C0D0E0F1079"}, {1, ":100000001112131415161718191A1B1C1D1E1F2068"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry put in first must survive at index 0, so the block's own records begin at index 1.
    std::vector<std::string> records{"kept"};
    EXPECT_TRUE(ParamLineToHexRecords(c.base, c.text, records));
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0], "kept");
    for (const auto& [index, record] : c.records) EXPECT_EQ(records[1 + index], record) << index;
    for (std::size_t r = 0; r < 6; ++r) {
      char key[16];
      // The mask matches the 16-bit address field. Without it 0xFFF0 + 0x10 would print five
      // digits.
      std::snprintf(key, sizeof key, ":10%04X00", static_cast<unsigned>((c.base + 16 * r) & 0xFFFF));
      // 43 characters are the colon and 21 bytes in hex: length, two of address, type, 16 of data
      // and the checksum.
      EXPECT_EQ(records[1 + r].size(), 43u);
      EXPECT_EQ(records[1 + r].substr(0, 9), key);
    }
  }
}

// The "格式不对" box of a bad block is the station's import's (see parameter_image_test.cpp).
TEST(ParamLineToHexRecords, WrongCountAddsNothing) {
  // With tabs the whole text is one value, and "50,51" counts as one too, which leaves 99.
  const std::string texts[] = {
      Count(1, 99),
      Count(1, 101),
      "",
      "     ",
      Count(1, 100, "\t"),  // only the space separates
      Count(1, 50) + "," + Count(51, 50),
  };
  std::string trace;
  platform::SetTraceSink([&trace](std::string_view s) { trace += s; });
  for (const auto& text : texts) {
    std::vector<std::string> records{"a", "b"};
    EXPECT_FALSE(ParamLineToHexRecords(0xB000, text, records)) << text;
    EXPECT_EQ(records, (std::vector<std::string>{"a", "b"})) << text;
  }
  // The sink refers to the local trace, so it is cleared before that string is destroyed.
  platform::SetTraceSink({});
  EXPECT_EQ(trace, "") << "no record of a bad block is traced";
}

TEST(ParamLineToHexRecords, TracesEachRecordWithCrLf) {
  std::string trace;
  platform::SetTraceSink([&trace](std::string_view s) { trace += s; });
  std::vector<std::string> records;
  // The result is kept and checked after the sink is cleared, because a failed ASSERT returns at
  // once and would leave a sink that refers to a dead string.
  const bool ok = ParamLineToHexRecords(0xC800, Count(1, 100), records);
  platform::SetTraceSink({});
  ASSERT_TRUE(ok);
  std::string expected;
  for (const auto& r : records) expected += r + "\r\n";
  EXPECT_EQ(trace, expected);
}

}  // namespace
}  // namespace pelmo::params
