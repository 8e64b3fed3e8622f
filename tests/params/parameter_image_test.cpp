/*
 * Checks the way from a parameter file's text to the HEX image of six blocks: joining the file's
 * lines, finding blocks by label, turning them into records and putting these in place of the
 * template's lines. An image is written with all six blocks or not at all. A malformed block also
 * removes an earlier image, while a missing template keeps it. Build calls the image function
 * directly, and Import takes the same text through a station, whose message boxes are then
 * compared. The expected image is computed from a formula for the block values.
 */
#include "params/parameter_image.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "params/hex_record.h"
#include "station/station.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace pelmo::params {
namespace {

// The low 16 bits of the blocks' start addresses, 0x800 apart. The upper half comes from the
// extended address record at the top of the template.
constexpr std::array<std::uint32_t, 6> kBases{0xB000, 0xB800, 0xC000, 0xC800, 0xD000, 0xD800};
// The path that failed follows the colon directly.
const std::string kOpenFailed = "打开文件失败:";

// Values of block n, different in every block (and for every variant) so that a record in the
// wrong place shows.
std::array<int, 100> BlockValues(int n, int variant = 0) {
  std::array<int, 100> v{};
  // The remainder keeps each value within 0 to 255, so it fits a byte unchanged. Block 1 starts
  // with 37, and as variant 7 with (37 + 707) % 256 = 232.
  for (int i = 0; i < 100; ++i) v[i] = (n * 37 + i * 3 + variant * 101) % 256;
  return v;
}

// A count below 100 gives a block that is too short. It must not exceed 100, the size of the array
// it reads.
std::string Numbers(int n, int variant = 0, int count = 100) {
  std::string text;
  const auto v = BlockValues(n, variant);
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + std::to_string(v[i]);
  return text;
}

// One item as the parameter file writes it: "memN: v0 v1 ... v99"
std::string Item(int n, int variant = 0) {
  // The space after the colon belongs to the block's text, which is why the expected box texts of
  // miscounted blocks begin with a space.
  return "\"mem" + std::to_string(n) + ": " + Numbers(n, variant) + "\"";
}

std::string Items(std::initializer_list<int> blocks) {
  std::string text;
  // Commas stand between items and not at the ends, so callers add their own when they join
  // further text.
  for (int n : blocks) text += (text.empty() ? "" : ",") + Item(n);
  return text;
}

std::string Record(std::uint32_t address, const std::array<std::uint8_t, 16>& data) {
  // The cast keeps the low 16 bits, which is all that a data record can hold of an address.
  return DataRecordLine(static_cast<std::uint16_t>(address), data);
}

// r runs from 0 to 5. Record 5 takes values 80 to 95, so values 96 to 99 never enter an expected
// image. Record 2 of block 3 has the address 0xC800 + 0x20 = 0xC820.
std::string BlockRecord(int n, int r, int variant = 0) {
  const auto v = BlockValues(n, variant);
  std::array<std::uint8_t, 16> data{};
  for (int i = 0; i < 16; ++i) data[i] = static_cast<std::uint8_t>(v[16 * r + i]);
  return Record(kBases[n] + 16u * static_cast<unsigned>(r), data);
}

// Sixteen FF bytes at a real address, so the line starts with the same length, address and type as
// the record meant to replace it.
std::string Placeholder(std::uint32_t address) {
  std::array<std::uint8_t, 16> ff{};
  ff.fill(0xFF);
  return Record(address, ff);
}

// A template like the shipped one: extended address, a placeholder per record key, end of file.
std::string TemplateText() {
  std::string text = ":020000040015E5\r\n";
  // Six blocks of six records give 36 placeholders, one for each record that a complete parameter
  // text yields.
  for (int n = 0; n < 6; ++n) {
    for (int r = 0; r < 6; ++r) text += Placeholder(kBases[n] + 16u * static_cast<unsigned>(r)) + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

// The image of TemplateText() with the records of every block except `missing` in place.
std::string ExpectedImage(const std::set<int>& missing = {}) {
  std::string text = ":020000040015E5\r\n";
  for (int n = 0; n < 6; ++n) {
    for (int r = 0; r < 6; ++r) {
      text += (missing.count(n) ? Placeholder(kBases[n] + 16u * static_cast<unsigned>(r)) : BlockRecord(n, r)) +
              "\r\n";
    }
  }
  return text + ":00000001FF\r\n";
}

// The folder is listed in no fixed order. The set sorts the names, so listings taken before and
// after an import can be compared directly.
std::set<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Every test starts with a fresh folder that holds the template and no image.
class ParameterImage : public ::testing::Test {
 protected:
  void SetUp() override { test::WriteFile(TemplatePath(), TemplateText()); }
  [[nodiscard]] std::string TemplatePath() const { return dir.dir() + "q58_parameters.hex"; }
  [[nodiscard]] std::string ImagePath() const { return dir.dir() + "dst_q58_parameters.hex"; }
  [[nodiscard]] std::string Image() const { return test::ReadFile(ImagePath()); }
  // Leaves out the parameter file and the boxes, so that status and failedPath can be checked on
  // their own.
  [[nodiscard]] ImportResult Build(const std::string& parameterText) const {
    return BuildParameterImage(TemplatePath(), ImagePath(), parameterText);
  }

  // The station's import of a parameter file holding `parameterText`, with its boxes in `ui`.
  station::ImportReport Import(const std::string& parameterText, test::RecordingUi& boxes) const {
    const std::string path = dir.dir() + "params.txt";
    test::WriteFile(path, parameterText);
    station::StationOptions options;
    options.exeDir = dir.dir();
    station::Station station(options, boxes);
    return station.ImportParameters(path);
  }

  test::TempDir dir;
  test::RecordingUi ui;
};

TEST_F(ParameterImage, BlocksAreFoundByTheirLabel) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The early items for blocks 1 and 3 carry other variants, so using them instead of the later
  // ones would change the image.
  const Case cases[] = {
      {"in order", Items({0, 1, 2, 3, 4, 5})},
      {"reordered", Items({5, 2, 0, 4, 1, 3})},
      {"later item wins", Item(1, 7) + "," + Item(3, 9) + "," + Items({0, 1, 2, 3, 4, 5})},
      {"text outside the quotes ignored",
       "head " + Item(0) + " tail,  " + Item(1) + "  ," + Items({2, 3, 4}) + ",x" + Item(5) + "y"},
      {"label outside the quotes", "x mem0: \"" + Numbers(0) + "\"," + Items({1, 2, 3, 4, 5})},
      {"label repeated after the numbers", "\"mem0: " + Numbers(0) + " mem0:\"," + Items({1, 2, 3, 4, 5})},
      {"empty items", ",," + Items({0, 1, 2}) + ",,," + Items({3, 4, 5}) + ","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise the image of the previous case could pass for this one's.
    std::filesystem::remove(ImagePath());
    const ImportResult result = Build(c.text);
    EXPECT_EQ(result.status, ImageStatus::Written);
    EXPECT_FALSE(result.blocks.anyMalformed());
    EXPECT_EQ(result.blocks.records.size(), 36u);
    EXPECT_EQ(result.failedPath, "");
    EXPECT_EQ(Image(), ExpectedImage());
  }
}

// A missing or malformed block must never reach the device as template placeholders, nor may
// an image of an earlier file stay to be flashed in its place: nothing is written and an earlier
// image goes. The station shows each bad block's text in a "格式不对" box, in block order.
TEST_F(ParameterImage, BadBlocksWriteNoImageAndShowBoxesInBlockOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> boxTexts;
    std::set<int> malformed;
  };
  // One number too few here and one too many below, the nearest counts on either side of 100.
  const std::string mem4Short = "\"mem4: " + Numbers(4, 0, 99) + "\"";
  const std::string mem5Long = "\"mem5: " + Numbers(5) + " 1\"";
  // A block that is not found has an empty text and still gets its box. In the block order case
  // mem5 comes first in the file, yet the absent block 1 is shown before it.
  const Case cases[] = {
      {"a block is missing", Items({0, 1, 2, 4, 5}), {""}, {3}},
      {"label at the first character of its item", Item(0) + ",mem1: \"" + Numbers(1) + "\"," + Items({2, 3, 4, 5}),
       {""}, {1}},
      {"label without a double quote", Items({0, 1}) + ",xmem2: " + Numbers(2) + "," + Items({3, 4, 5}), {""}, {2}},
      {"99 numbers", Items({0, 1, 2, 3}) + "," + mem4Short + "," + Item(5), {" " + Numbers(4, 0, 99)}, {4}},
      {"boxes in block order, not file order", mem5Long + "," + Items({0, 2, 3, 4}),
       {"", " " + Numbers(5) + " 1"}, {1, 5}},
      {"nothing usable", "no blocks here", {"", "", "", "", "", ""}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParameterBlocks blocks = ParseParameterText(c.text);
    std::vector<std::string> texts;
    for (std::size_t n = 0; n < kParameterBlockCount; ++n) {
      // The good blocks are checked too: a bad block must not mark its neighbours.
      EXPECT_EQ(blocks.malformed[n], c.malformed.count(static_cast<int>(n)) == 1) << n;
      if (blocks.malformed[n]) texts.push_back(blocks.texts[n]);
    }
    EXPECT_EQ(texts, c.boxTexts);
    // With blocks 1 and 5 bad, 6 * (6 - 2) = 24 records remain.
    EXPECT_EQ(blocks.records.size(), 6 * (6 - c.malformed.size())) << "the well-formed blocks still give records";

    {
      SCOPED_TRACE("no earlier image");
      std::filesystem::remove(ImagePath());
      const ImportResult result = Build(c.text);
      EXPECT_EQ(result.status, ImageStatus::Malformed);
      // The flag tells of a deletion that took place, so it stays false when there was nothing to
      // delete.
      EXPECT_FALSE(result.earlierRemoved);
      EXPECT_FALSE(std::filesystem::exists(ImagePath()));
    }
    {
      SCOPED_TRACE("through the station, over an earlier image");
      // The earlier image is complete and well formed, so its own content gives no reason to
      // remove it.
      test::WriteFile(ImagePath(), ExpectedImage());
      // Each case has its own recorder, since the fixture's would gather the boxes of all cases.
      test::RecordingUi caseUi;
      const station::ImportReport report = Import(c.text, caseUi);
      EXPECT_TRUE(report.fileRead);
      EXPECT_TRUE(report.malformed());
      EXPECT_FALSE(report.written());
      EXPECT_TRUE(report.image.earlierRemoved);
      EXPECT_FALSE(std::filesystem::exists(ImagePath()));
      std::vector<std::string> boxTexts;
      for (const auto& box : caseUi.boxes) {
        EXPECT_EQ(box.caption, "格式不对");
        EXPECT_EQ(box.icon, station::BoxIcon::None);
        // The application-wide box belongs to paths that fail, as the tests further down show.
        EXPECT_FALSE(box.applicationWide);
        boxTexts.push_back(box.text);
      }
      EXPECT_EQ(boxTexts, c.boxTexts);
      EXPECT_TRUE(caseUi.log.empty());
    }
  }
}

TEST_F(ParameterImage, TemplateLinesAreReplacedOnlyByExactKey) {
  // The parsed text yields 36 records, but this template has a place for just one of them. The
  // line for 0xB010 is replaced both times, even after the extended address changes, because a
  // record carries the lower 16 bits alone. 0xB060 is 0xB000 + 6 * 16, the first address after
  // block 0.
  const std::vector<std::string> templateLines = {
      ":020000040015E5",
      "",
      ":10b00000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF50",  // lower-case key: kept, its record dropped
      Placeholder(0xB010),
      ":020000040016E4",
      Placeholder(0xB010),  // the same 16-bit address again
      ":10B0",              // shorter than a key
      Placeholder(0xB060),  // past the block
      ":00000001FF",
  };
  const std::string expected = ":020000040015E5\r\n\r\n:10b00000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF50\r\n" +
                               BlockRecord(0, 1) + "\r\n:020000040016E4\r\n" + BlockRecord(0, 1) + "\r\n:10B0\r\n" +
                               Placeholder(0xB060) + "\r\n:00000001FF\r\n";
  // The text function is checked by itself first, then the same lines go through files.
  EXPECT_EQ(ParameterImageText(templateLines, ParseParameterText(Items({0, 1, 2, 3, 4, 5})).records), expected);
  // Four forms of one template must give the same image. Its line ends are not carried over, and
  // the last line gets CR LF even if it had no line end.
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    for (const bool endsLastLine : {true, false}) {
      std::string text;
      for (std::size_t i = 0; i < templateLines.size(); ++i) {
        text += templateLines[i];
        if (i + 1 < templateLines.size() || endsLastLine) text += lineEnd;
      }
      test::WriteFile(TemplatePath(), text);
      EXPECT_EQ(Build(Items({0, 1, 2, 3, 4, 5})).status, ImageStatus::Written);
      EXPECT_EQ(Image(), expected) << "line end size " << lineEnd.size() << ", last line ended " << endsLastLine;
    }
  }
}

TEST_F(ParameterImage, MissingTemplateKeepsTheOldImage) {
  std::filesystem::remove(TemplatePath());
  // No import would produce this text, so any rewriting of the image shows.
  test::WriteFile(ImagePath(), "old image\r\n");
  const ImportResult result = Build(Items({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(result.status, ImageStatus::TemplateNotOpened);
  EXPECT_EQ(result.failedPath, TemplatePath());
  EXPECT_EQ(Image(), "old image\r\n");

  // The same failure through the station, where the failed path becomes the text of the one box.
  const station::ImportReport report = Import(Items({0, 1, 2, 3, 4, 5}), ui);
  EXPECT_TRUE(report.fileRead);
  EXPECT_FALSE(report.written());
  EXPECT_FALSE(report.malformed());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_TRUE(ui.boxes[0].applicationWide);
  EXPECT_EQ(ui.boxes[0].text, kOpenFailed + TemplatePath());
  EXPECT_EQ(Image(), "old image\r\n");
}

// The blocks are judged before the template is needed. In the other order the missing template
// would be reported and the old image kept, as in the test above.
TEST_F(ParameterImage, MalformedBlockNeedsNoTemplateAndStillRemovesTheOldImage) {
  std::filesystem::remove(TemplatePath());
  test::WriteFile(ImagePath(), "old image\r\n");
  const station::ImportReport report = Import(Items({0, 1, 2, 4, 5}), ui);
  EXPECT_TRUE(report.malformed());
  EXPECT_TRUE(report.image.earlierRemoved);
  EXPECT_FALSE(std::filesystem::exists(ImagePath()));
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "格式不对");
  EXPECT_EQ(ui.boxes[0].text, "");
}

TEST_F(ParameterImage, ImageThatCannotBeWrittenIsReported) {
  {
    SCOPED_TRACE("image path is a folder");
    // A file cannot take the place of a folder, whoever runs the test, so this part needs no
    // change of user.
    std::filesystem::create_directory(ImagePath());
    // Created ahead because Import writes this file, and the listings before and after have to
    // match.
    test::WriteFile(dir.path() / "params.txt", "");
    const auto before = FolderEntries(dir.path());
    const ImportResult result = Build(Items({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(result.status, ImageStatus::ImageNotWritten);
    EXPECT_EQ(result.failedPath, ImagePath());

    test::RecordingUi folderUi;
    EXPECT_FALSE(Import(Items({0, 1, 2, 3, 4, 5}), folderUi).written());
    ASSERT_EQ(folderUi.boxes.size(), 1u);
    EXPECT_TRUE(folderUi.boxes[0].applicationWide);
    EXPECT_EQ(folderUi.boxes[0].text, kOpenFailed + ImagePath());
    // A failed write must leave no extra file in the folder.
    EXPECT_EQ(FolderEntries(dir.path()), before);
  }
  {
    SCOPED_TRACE("an earlier image that cannot be removed after a malformed block");
    // With something inside, the folder withstands a plain remove, which would delete an empty
    // one.
    test::WriteFile(std::filesystem::path(ImagePath()) / "inside", "x");  // a folder that is not empty
    test::RecordingUi malformedUi;
    const station::ImportReport report = Import(Items({0, 1, 2, 3, 5}), malformedUi);
    // The failed removal outranks the bad block: the status is ImageNotWritten and malformed() is
    // false, though the block's box is still shown.
    EXPECT_EQ(report.image.status, ImageStatus::ImageNotWritten);
    EXPECT_FALSE(report.written());
    EXPECT_FALSE(report.malformed());
    ASSERT_EQ(malformedUi.boxes.size(), 2u);
    EXPECT_EQ(malformedUi.boxes[0].caption, "格式不对");  // the blocks' boxes come first
    EXPECT_TRUE(malformedUi.boxes[1].applicationWide);
    EXPECT_EQ(malformedUi.boxes[1].text, kOpenFailed + ImagePath());
    // Frees the path, since the next part needs an ordinary file there.
    std::filesystem::remove_all(ImagePath());
  }
  {
    SCOPED_TRACE("read-only image");
    test::WriteFile(ImagePath(), "protected\r\n");
    std::filesystem::permissions(ImagePath(), std::filesystem::perms::owner_read);
    // Root writes read-only files: the import runs as a user whom the mode binds and who owns
    // the folder. What it saw comes back as bits of its exit code.
    enum Seen { kBuildWrote = 1, kOtherPath = 2, kImportWrote = 4, kNotTheBox = 8 };
    ASSERT_TRUE(test::HandToUnprivilegedUser(dir.path()));
    // The lambda returns what it saw instead of using EXPECT, because a failure noted in the child
    // process would not reach this one.
    const int seen = test::AsUnprivilegedUser([&] {
      const ImportResult result = Build(Items({0, 1, 2, 3, 4, 5}));
      test::RecordingUi readOnlyUi;
      const bool imported = Import(Items({0, 1, 2, 3, 4, 5}), readOnlyUi).written();
      const bool box = readOnlyUi.boxes.size() == 1 && readOnlyUi.boxes[0].text == kOpenFailed + ImagePath();
      return (result.status != ImageStatus::ImageNotWritten ? kBuildWrote : 0) |
             (result.failedPath != ImagePath() ? kOtherPath : 0) | (imported ? kImportWrote : 0) | (box ? 0 : kNotTheBox);
    });
    // Tested before the bits, since this value is a code of its own and not a set of them.
    if (seen == test::kCannotDropRoot) GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(seen & kBuildWrote, 0) << "BuildParameterImage did not report ImageNotWritten";
    EXPECT_EQ(seen & kOtherPath, 0) << "the failed path is not the image's";
    EXPECT_EQ(seen & kImportWrote, 0) << "the import reports the image written";
    EXPECT_EQ(seen & kNotTheBox, 0) << "not the one box " << kOpenFailed << ImagePath();
    EXPECT_GE(seen, 0) << "the child did not exit";
    EXPECT_EQ(Image(), "protected\r\n");
  }
}

TEST(ReadParameterFile, JoinsLinesWithNothingBetween) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // A carriage return goes together with its line feed, while spaces at the start or end of a line
  // stay. That is why an "a" followed by a space and a line break gives "a b".
  const Case cases[] = {
      {"\"mem0: 1 2\",\r\n\"mem1: 3\"\r\n", "\"mem0: 1 2\",\"mem1: 3\""},
      {"a \nb", "a b"},
      {"1 2 3\n4 5\n", "1 2 34 5"},  // a number split over two lines joins
      {"\r\n\n x\r\n\r\n", " x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::WriteFile(dir.path() / "p.txt", c.bytes);
    EXPECT_EQ(ReadParameterFile(dir.dir() + "p.txt"), c.text);
  }
}

TEST(ReadParameterFile, UnreadableFileGivesNothingAndTheStationShowsItsPath) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder.txt");
  for (const std::string name : {"missing.txt", "folder.txt"}) {
    SCOPED_TRACE(name);
    // Nothing is distinct from the empty string, which is what an empty file gives.
    EXPECT_EQ(ReadParameterFile(dir.dir() + name), std::nullopt);

    test::RecordingUi ui;
    station::StationOptions options;
    options.exeDir = dir.dir();
    station::Station station(options, ui);
    const station::ImportReport report = station.ImportParameters(dir.dir() + name);
    EXPECT_FALSE(report.fileRead);
    EXPECT_FALSE(report.written());
    EXPECT_FALSE(report.malformed());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_TRUE(ui.boxes[0].applicationWide);
    EXPECT_EQ(ui.boxes[0].text, kOpenFailed + dir.dir() + name);
  }
}

TEST_F(ParameterImage, StationImportWritesOnlyTheImage) {
  // Lines as an editor leaves them: numbers continue on the next line after a trailing space.
  std::string file;
  for (int n = 0; n < 6; ++n) {
    const std::string item = Item(n);
    // Cuts just behind the first space at or after position 60. The space then ends the line, and
    // joining the lines restores the item exactly.
    const auto cut = item.find(' ', 60) + 1;
    file += item.substr(0, cut) + "\r\n" + item.substr(cut) + (n < 5 ? ",\r\n" : "\r\n");
  }
  test::WriteFile(dir.path() / "Q57parameters.txt", file);

  station::StationOptions options;
  options.exeDir = dir.dir();
  station::Station station(options, ui);
  // Serial and burn flag are set before the import so that the checks at the end can show both
  // unchanged.
  station.SetSerial(123456);
  station.SetBurnParameters(true);

  const station::ImportReport imported = station.ImportParameters(dir.dir() + "Q57parameters.txt");
  EXPECT_TRUE(imported.written());
  EXPECT_EQ(Image(), ExpectedImage());
  // A parameter file that cannot be read leaves the image just written in place, unlike a
  // malformed one.
  const station::ImportReport missing = station.ImportParameters(dir.dir() + "missing.txt");
  EXPECT_FALSE(missing.fileRead);
  EXPECT_FALSE(missing.written());
  EXPECT_EQ(Image(), ExpectedImage());

  // The one box comes from the second import, as a successful one shows none.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, kOpenFailed + dir.dir() + "missing.txt");
  EXPECT_TRUE(ui.log.empty());
  EXPECT_EQ(ui.clears, 0);
  EXPECT_EQ(station.serial(), 123456);
  EXPECT_TRUE(station.burnParameters());
  // The exact listing also rules out a leftover temporary file.
  EXPECT_EQ(FolderEntries(dir.path()),
            (std::set<std::string>{"Q57parameters.txt", "dst_q58_parameters.hex", "q58_parameters.hex"}));
}

}  // namespace
}  // namespace pelmo::params
