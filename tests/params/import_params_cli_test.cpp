// pelmo-cli import-params as a line engineer runs it, with the image read back by srecord.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/independent_hex.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {
namespace {

// Holds pelmo-cli, the template and the sample file. The tests read from here, while what they
// write goes to a temporary folder.
const std::filesystem::path kShippedStation = PELMO_STATION_DIR;

// Every test gets its own station folder, so an image or a deleted template cannot carry over from
// one test to the next.
class ImportParamsCommand : public ::testing::Test {
 protected:
  // The template is a copy because one case deletes it and the image is written beside it.
  void SetUp() override {
    std::filesystem::copy_file(kShippedStation / "q58_parameters.hex", station.path() / "q58_parameters.hex");
  }
  ProgramRun Import(const std::vector<std::string>& args) {
    // The folder option stands before the subcommand and the caller's arguments follow it, so an
    // empty list runs import-params with no file.
    std::vector<std::string> all{"--station-dir", station.dir(), "import-params"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(kShippedStation / "pelmo-cli", all);
  }
  [[nodiscard]] std::filesystem::path Image() const { return station.path() / "dst_q58_parameters.hex"; }

  TempDir station;
};

TEST_F(ImportParamsCommand, ExitCodeSaysWhatWasWritten) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: the file does not exist
    bool templatePresent;
    int exitCode;
    bool imageWritten;
    std::string stderrHas;
    bool earlierImage = false;  // an image of an earlier import lies there
  };
  const std::string sample = ReadFile(kShippedStation / "Q57parameters.txt");
  // The cut at the last opening quote of mem5 leaves five whole blocks, so the sixth has no text
  // and its message ends right after the colon and space. The missing template comes last because
  // the loop does not put that file back.
  const Case cases[] = {
      {"sample file", sample, true, 0, true, ""},
      {"one block short", sample.substr(0, sample.rfind("\"mem5:")), true, 1, false, "格式不对: \n"},
      {"one block short removes an earlier image", sample.substr(0, sample.rfind("\"mem5:")), true, 1, false,
       "格式不对: \n", true},
      {"file missing", std::nullopt, true, 2, false, "打开文件失败:" + station.dir() + "p.txt\n"},
      {"template missing", sample, false, 2, false, "打开文件失败:" + station.dir() + "q58_parameters.hex\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the image of the case before could satisfy or spoil the existence check below.
    std::filesystem::remove(Image());
    std::filesystem::remove(station.path() / "p.txt");
    if (c.file) WriteFile(station.path() / "p.txt", *c.file);
    if (!c.templatePresent) std::filesystem::remove(station.path() / "q58_parameters.hex");
    // A lone end-of-file record serves as the old image. Its absence afterwards shows that a
    // malformed import deletes it.
    if (c.earlierImage) WriteFile(Image(), ":00000001FF\r\n");

    const auto run = Import({station.dir() + "p.txt"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(std::filesystem::exists(Image()), c.imageWritten);
    // No log line; on success the one line that says which image was written.
    if (c.imageWritten) {
      // rfind with start 0 tries position 0 alone, so this is a starts-with test. What follows the
      // opening parenthesis is not checked.
      EXPECT_EQ(run.out.rfind("import-params: wrote " + Image().string() + " from " + station.dir() + "p.txt (", 0), 0u)
          << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
    if (c.stderrHas.empty()) {
      // Only the note at start that this folder has no settings file.
      EXPECT_EQ(run.err, "未找到设置文件" + station.dir() + "pelmo.toml，使用默认设置\n");
    } else {
      EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(Import({}).exitCode, 2);  // no FILE
}

// The values the sample file gives each block, read without the station's code: the numbers
// after "memN:" up to the closing quote.
std::vector<std::vector<int>> SampleBlocks(const std::string& file) {
  // Line breaks go without leaving a space, so a number split over two lines is joined: a 3 before
  // the break and a 4 after it read as 34.
  std::string joined;
  for (const char ch : file) {
    if (ch != '\r' && ch != '\n') joined += ch;
  }
  std::vector<std::vector<int>> blocks;
  for (int n = 0; n < 6; ++n) {
    const std::string label = "mem" + std::to_string(n) + ":";
    const auto at = joined.find(label);
    if (at == std::string::npos) return {};
    const auto from = at + label.size();
    std::istringstream numbers(joined.substr(from, joined.find('"', from) - from));
    std::vector<int> values;
    // Extraction stops at the first text that is not a number, so a stray word inside a block
    // leaves it short of 100 values.
    for (int v = 0; numbers >> v;) values.push_back(v);
    blocks.push_back(values);
  }
  return blocks;
}

TEST_F(ImportParamsCommand, SampleImageReadsBackIndependently) {
  const auto sampleFile = kShippedStation / "Q57parameters.txt";
  const auto blocks = SampleBlocks(ReadFile(sampleFile));
  // This has to be an ASSERT, since the loop below indexes blocks 0 to 5.
  ASSERT_EQ(blocks.size(), 6u);

  const auto run = Import({sampleFile.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  std::string why;
  const auto bytes = ReadHexIndependently(Image(), &why);
  ASSERT_TRUE(bytes) << why;

  std::map<std::uint32_t, std::uint8_t> expected;
  for (std::uint32_t n = 0; n < 6; ++n) {
    ASSERT_EQ(blocks[n].size(), 100u) << "block " << n;
    // The last four of the 100 numbers are counted but have no place in the image.
    for (std::uint32_t i = 0; i < 96; ++i) {
      // The range is checked before the cast, which would silently turn 256 into 0.
      ASSERT_GE(blocks[n][i], 0);
      ASSERT_LE(blocks[n][i], 255);
      // Blocks lie 0x800 apart. The last byte, n = 5 and i = 95, falls at 0x0015B000 + 0x2800 +
      // 0x5F = 0x0015D85F.
      expected[0x0015B000u + 0x800u * n + i] = static_cast<std::uint8_t>(blocks[n][i]);
    }
  }
  // Comparing whole maps also catches a byte at an address that no block uses.
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(bytes->begin()->first, 0x0015B000u);
  EXPECT_EQ(bytes->rbegin()->first, 0x0015D85Fu);
}

// The reader that guards the station's HEX files must itself refuse what it should.
TEST(IndependentHexReader, RefusesFaultyFiles) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // A record's bytes must add up to a multiple of 256: 04+10+01+02+03+04 is 0x1E, so E2 fits and
  // E3 does not. The 0x0015 in the first record is the upper half of the address, so offset 0x0010
  // becomes 0x00150010.
  const Case cases[] = {
      {"well-formed", ":020000040015E5\r\n:0400100001020304E2\r\n:00000001FF\r\n", true},
      {"wrong checksum", ":020000040015E5\r\n:0400100001020304E3\r\n:00000001FF\r\n", false},
      {"garbage line", ":0400100001020304E2\r\nxyz\r\n:00000001FF\r\n", false},
      {"no end-of-file record", ":0400100001020304E2\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.path() / "t.hex", c.text);
    const auto bytes = ReadHexIndependently(dir.path() / "t.hex");
    ASSERT_EQ(bytes.has_value(), c.accepted);
    if (bytes) {
      EXPECT_EQ(*bytes, (std::map<std::uint32_t, std::uint8_t>{
                            {0x00150010, 1}, {0x00150011, 2}, {0x00150012, 3}, {0x00150013, 4}}));
    }
  }
}

}  // namespace
}  // namespace pelmo::test
