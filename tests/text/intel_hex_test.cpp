// Reading Intel-HEX, for the station's image checks and the simulated loader: record types,
// address bases, the 64 KiB offset wrap, every way a record can be bad, and files too large.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/hex_records.h"
#include "tests/support/temp_dir.h"
#include "text/intel_hex.h"

namespace pelmo::text {
namespace {

using pelmo::test::HexFile;
using pelmo::test::kEndRecord;
using pelmo::test::Record;

// One expected run of bytes and the address of its first byte. A data record that crosses a 64 KiB
// boundary is expected as two of these, since its bytes are no longer adjacent after the wrap.
struct Chunk {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

// A HEX text that must parse, with its chunks in the order the records produce them. The order
// counts because the test compares index by index, so a wrapped record lists its high part first.
struct GoodCase {
  const char* name;
  std::string text;
  std::vector<Chunk> chunks;
};

// The base is added to the record's 16-bit offset: a 04 record holding 0x0015 gives 0x00150000, so
// offset 0xA000 lands at 0x0015A000. A 02 record holding 0x1234 gives 0x12340, so offset 1 lands
// at 0x12341. When the offset passes 0xFFFF it restarts at 0 under the same base and does not
// carry into it: four bytes from 0xFFFE put two at 0x0015FFFE and two at 0x00150000.
TEST(IntelHexTest, PlacesDataByRecordTypeAndWrapsOffsets) {
  const GoodCase cases[] = {
      {"linear base from 04",
       HexFile({Record(4, 0, {0x00, 0x15}), Record(0, 0xA000, {1, 2, 3}), kEndRecord}),
       {{0x0015A000, {1, 2, 3}}}},
      {"base starts at 0", HexFile({Record(0, 0x0010, {7}), kEndRecord}), {{0x00000010, {7}}}},
      {"segment base from 02 is value x 16",
       HexFile({Record(2, 0, {0x12, 0x34}), Record(0, 0x0001, {9}), kEndRecord}),
       {{0x00012341, {9}}}},
      {"linear offset wraps inside its 64 KiB window",
       HexFile({Record(4, 0, {0x00, 0x15}), Record(0, 0xFFFE, {1, 2, 3, 4}), kEndRecord}),
       {{0x0015FFFE, {1, 2}}, {0x00150000, {3, 4}}}},
      {"segment offset wraps too",
       HexFile({Record(2, 0, {0x10, 0x00}), Record(0, 0xFFFF, {5, 6}), kEndRecord}),
       {{0x0001FFFF, {5}}, {0x00010000, {6}}}},
      {"start records are read and change no base; base holds until the next 02/04",
       HexFile({Record(4, 0, {0x00, 0x10}), Record(3, 0, {0, 0, 0x12, 0x34}), Record(0, 0, {1}),
                Record(5, 0, {0x00, 0x10, 0x00, 0x01}), Record(0, 4, {2}),
                Record(4, 0, {0x00, 0x15}), Record(0, 0, {3}), kEndRecord}),
       {{0x00100000, {1}}, {0x00100004, {2}}, {0x00150000, {3}}}},
      {"lower-case digits, LF or CR LF, blank lines; nothing after the end record is read",
       ":030000000102" "0af0\n\r\n  \n" + kEndRecord + "\n:not a record\n",
       {{0x00000000, {1, 2, 10}}}},
      {"an empty data record carries no bytes",
       HexFile({Record(0, 0x1234, {}), kEndRecord}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HexContent content = ParseHex(c.text);
    ASSERT_EQ(content.error.kind, HexErrorKind::kNone) << content.error.detail;
    // The count must stop the test on a mismatch, because the loop below indexes the parsed chunks
    // by the expected count and would read past the end of a shorter list.
    ASSERT_EQ(content.chunks.size(), c.chunks.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(content.chunks[i].address, c.chunks[i].address) << "chunk " << i;
      EXPECT_EQ(content.chunks[i].bytes, c.chunks[i].bytes) << "chunk " << i;
    }
  }
}

struct BadCase {
  const char* name;
  std::string text;
  HexErrorKind kind;
  std::size_t line;
  // A fragment searched for in the message, not the whole of it, so a case can leave out the exact
  // checksum values.
  const char* detail;
};

TEST(IntelHexTest, ReportsTheFirstBadRecordWithItsLine) {
  // A record of any type whose last digit is off by one: every checksum is checked.
  const auto corrupt = [](std::string record) {
    // The last digit becomes '0', or '1' if it was '0', so the record differs from the valid one
    // yet still consists of hex digits and fails on its checksum alone. The end record's FF turns
    // into F0, which is where "checksum 0xF0, expected 0xFF" comes from. The argument must end in
    // a digit, not in a line end.
    record.back() = record.back() == '0' ? '1' : '0';
    return record;
  };
  const std::string good = Record(4, 0, {0x00, 0x15});
  const BadCase cases[] = {
      {"checksum of a data record (00)", HexFile({good, corrupt(Record(0, 0, {1, 2})), kEndRecord}),
       HexErrorKind::kBadChecksum, 2, "checksum 0x"},
      {"checksum of the end-of-file record (01)", HexFile({good, corrupt(kEndRecord)}), HexErrorKind::kBadChecksum,
       2, "checksum 0xF0, expected 0xFF"},
      {"checksum of a segment base (02)", HexFile({corrupt(Record(2, 0, {0x10, 0x00})), kEndRecord}),
       HexErrorKind::kBadChecksum, 1, "checksum 0x"},
      {"checksum of a segment start (03)", HexFile({good, corrupt(Record(3, 0, {0, 0, 0x12, 0x34})), kEndRecord}),
       HexErrorKind::kBadChecksum, 2, "checksum 0x"},
      {"checksum of a linear base (04)", HexFile({corrupt(good), Record(0, 0, {1}), kEndRecord}),
       HexErrorKind::kBadChecksum, 1, "checksum 0x"},
      {"checksum of a linear start (05)", HexFile({good, corrupt(Record(5, 0, {0x00, 0x10, 0x00, 0x01})), kEndRecord}),
       HexErrorKind::kBadChecksum, 2, "checksum 0x"},
      {"no colon", HexFile({good, "0000000001FF"}), HexErrorKind::kBadRecord, 2, "no ':'"},
      {"odd digit count", HexFile({":00000001F"}), HexErrorKind::kBadRecord, 1, "odd number"},
      {"not a hex digit", HexFile({":0G000001FF"}), HexErrorKind::kBadRecord, 1, "not a hex digit"},
      {"too short", HexFile({":0000"}), HexErrorKind::kBadRecord, 1, "too short"},
      {"byte count disagrees", HexFile({":03000000FD"}), HexErrorKind::kBadRecord, 1,
       "byte count 3 but 0 data bytes"},
      {"unknown type", HexFile({Record(6, 0, {}), kEndRecord}), HexErrorKind::kBadRecord, 1,
       "unknown record type 0x06"},
      {"04 of wrong length", HexFile({Record(4, 0, {0x15}), kEndRecord}), HexErrorKind::kBadRecord, 1,
       "needs 2 data bytes"},
      {"02 of wrong length", HexFile({Record(2, 0, {1, 2, 3}), kEndRecord}),
       HexErrorKind::kBadRecord, 1, "needs 2 data bytes"},
      {"05 of wrong length", HexFile({Record(5, 0, {1, 2}), kEndRecord}), HexErrorKind::kBadRecord,
       1, "needs 4 data bytes"},
      {"end record with data", HexFile({Record(1, 0, {1})}), HexErrorKind::kBadRecord, 1,
       "needs 0 data bytes"},
      {"truncated: no end record", HexFile({good, Record(0, 0, {1})}), HexErrorKind::kBadRecord, 0,
       "no end-of-file record"},
      {"empty file", "", HexErrorKind::kBadRecord, 0, "no end-of-file record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HexContent content = ParseHex(c.text);
    EXPECT_EQ(content.error.kind, c.kind);
    EXPECT_EQ(content.error.line, c.line);
    EXPECT_NE(content.error.detail.find(c.detail), std::string::npos) << content.error.detail;
    // An error leaves no partial result: the truncated case holds a valid data record before the
    // error is found, and its byte must not be handed out.
    EXPECT_TRUE(content.chunks.empty());
  }
}

// The line is named only when it is not 0, so an error of the whole file does not point to a line
// that does not exist.
TEST(IntelHexTest, DescribesErrorsWithKindAndLine) {
  EXPECT_EQ(DescribeHexError({HexErrorKind::kBadChecksum, 3, "checksum 0x01, expected 0x02"}),
            "bad checksum in line 3: checksum 0x01, expected 0x02");
  EXPECT_EQ(DescribeHexError({HexErrorKind::kBadRecord, 0, "no end-of-file record"}),
            "bad record: no end-of-file record");
}

TEST(IntelHexTest, MissingOrUnreadableFileIsReported) {
  pelmo::test::TempDir dir;
  // A FIFO without a writer would hang a blocking open; a device streams without end.
  const std::string fifo = (dir.path() / "fifo.hex").string();
  // Without the FIFO, its path would just be another missing file and the case would pass without
  // testing anything, so a failure here ends the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Four kinds of path that are not regular files: one that does not exist, a folder, the FIFO and
  // an endless device. The call has to return for them all, and the message has to name the path.
  for (const auto& path : {(dir.path() / "missing.hex").string(), dir.path().string(), fifo, std::string("/dev/zero")}) {
    const HexContent content = ReadHexFile(path);
    EXPECT_EQ(content.error.kind, HexErrorKind::kFileUnreadable) << path;
    EXPECT_NE(DescribeHexError(content.error).find(path), std::string::npos);
  }
}

TEST(IntelHexTest, AFileOverTheSizeLimitIsRefusedUnread) {
  pelmo::test::TempDir dir;
  // Sparse files of zero bytes: the one at the limit is read (and is no HEX), the larger is not.
  const auto sparse = [&dir](const char* name, off_t size) {
    const std::string path = (dir.path() / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this lambda
    // returns the path.
    EXPECT_GE(fd, 0);
    // Extending an empty file by ftruncate makes it read as zero bytes without writing them, so a
    // file of 64 MiB costs hardly any time or disk space.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  // The limit is inclusive: a file of exactly this size is still parsed and only one byte more is
  // refused. The cast gives the signed type that ftruncate takes.
  const off_t limit = static_cast<off_t>(kMaxHexFileSize);
  const struct {
    const char* name;
    std::string path;
    HexErrorKind kind;
  } cases[] = {
      {"exactly the limit", sparse("limit.hex", limit), HexErrorKind::kBadRecord},
      {"one byte over", sparse("over.hex", limit + 1), HexErrorKind::kFileTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HexContent content = ReadHexFile(c.path);
    // The kind tells whether the content was looked at: zero bytes are no HEX record, so
    // kBadRecord shows that the file at the limit got as far as the parser.
    EXPECT_EQ(content.error.kind, c.kind) << content.error.detail;
    if (c.kind == HexErrorKind::kFileTooLarge) {
      EXPECT_EQ(DescribeHexError(content.error), "HEX file too large: " + c.path + " is larger than 64 MiB");
    }
  }
}

}  // namespace
}  // namespace pelmo::text
