/*
 * Checks how an answer text and a serial become the sixteen data bytes of an Intel HEX record, and
 * which answers hold an ID at all.
 */
#include "station/id_record.h"

#include <gtest/gtest.h>

#include "params/hex_record.h"

namespace pelmo::station {
namespace {

TEST(IdRecord, BuildsTheRecordLineFromAnswerAndSerial) {
  struct Case {
    const char* answer;
    int serial;
    const char* line;
  };
  // The last byte brings the record's sum to zero modulo 256: in the first case the others add up
  // to 0x5CD, and 0x100 - 0xCD is 0x33.
  const Case cases[] = {
      {"000000000000", 100000, ":10A00000000000000000313030303030FFFFFFFF33"},
      {"0000000000000000", 100000, ":10A00000000000000000313030303030FFFFFFFF33"},  // beyond 12: ignored
      {"A1b2C3d4E5f6", 999999, ":10A00000A1B2C3D4E5F6393939393939FFFFFFFF39"},
  };
  for (const auto& c : cases) {
    const auto bytes = IdRecordBytes(EncodedIdBytes(c.answer), SerialText(c.serial));
    EXPECT_EQ(params::RecordLine(bytes), c.line) << c.answer;
  }
}

TEST(IdRecord, ReadsTheAnswerTwoCharactersAtATime) {
  using Bytes = std::array<std::uint8_t, 6>;
  EXPECT_EQ(EncodedIdBytes("12345"), (Bytes{0x12, 0x34, 0x05, 0x00, 0x00, 0x00}));
  // A pair that is not hex becomes 0x00 and keeps its place, so only HoldsHexId tells a bad answer
  // from zeros.
  EXPECT_EQ(EncodedIdBytes("zz12yy34ab12"), (Bytes{0x00, 0x12, 0x00, 0x34, 0xAB, 0x12}));
}

TEST(IdRecord, OnlyTwelveHexDigitsCarryAnId) {
  EXPECT_TRUE(HoldsHexId("0123456789abCDEF"));
  EXPECT_FALSE(HoldsHexId("0123456789A"));
  EXPECT_FALSE(HoldsHexId("<html>012345"));
  EXPECT_FALSE(HoldsHexId(" 0123456789A"));
}

}  // namespace
}  // namespace pelmo::station
