// The station's data folder on a disk that fills up in the middle of a burn (a tmpfs of the
// test's own, in a mount namespace of its own): the operator gets one box that names the file
// and the room left, and what the record could not take is in the log and written later.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/record/record_fixture.h"
#include "tests/station/fake_station.h"
#include "tools/soak/fillable_disk.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

TEST(FullDisk, TheIdImageThatFindsNoRoomIsOneBoxNamingTheFileAndTheFreeSpace) {
  if (const std::string why = soak::EnterPrivateMounts(); !why.empty()) {
    GTEST_SKIP() << "no private mount namespace here: " << why;
  }
  FakeLine line;
  const auto data = line.folder.path() / "data";
  std::filesystem::create_directory(data);
  soak::FillableDisk disk(data);
  ASSERT_TRUE(disk.error().empty()) << disk.error();
  line.dataDir = data.string() + "/";
  const auto record = data / "pelmo-records.sqlite";

  auto station = line.Station();
  station->OnStart();
  (void)station->OnLogin();
  station->SelectModel(0);
  ASSERT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);  // 100000: the disk is fine
  line.device->chipId[0] = 0x02;
  line.device->memory.clear();
  line.ui.boxes.clear();
  line.ui.log.clear();
  line.loader->jobs.clear();

  // The disk is full from the moment the encoded ID is bound and the ID image is to be written.
  line.ui.onProgress = [&](const station::ProgressEvent& event) {
    if (event.step == station::BurnStep::WritingImage) {
      ASSERT_TRUE(disk.Fill()) << disk.error();
    }
  };
  const auto full = station->OnBurn();
  line.ui.onProgress = nullptr;
  EXPECT_EQ(full.outcome, BurnOutcome::IdFailed);
  ASSERT_TRUE(full.failure);
  EXPECT_EQ(full.failure->code, station::FailureCode::IdImageNotWritten);
  EXPECT_TRUE(line.loader->jobs.empty());  // nothing flashed

  const std::string image = line.dataDir + "dst_foo.hex";
  ASSERT_EQ(line.ui.boxes.size(), 1u) << line.ui.boxes.back().text;
  const std::string& box = line.ui.boxes[0].text;
  EXPECT_TRUE(box.starts_with("文件无法写入:" + image + " ")) << box;
  EXPECT_NE(box.find("No space left on device"), std::string::npos) << box;
  // df, not the station, says how much room is left: none.
  const auto df = RunProgram(FindProgram("df").value(), {"--output=avail", "-B1", data.string()});
  EXPECT_EQ(std::stoll(df.out.substr(df.out.find('\n') + 1)), 0) << df.out;
  EXPECT_TRUE(box.ends_with("\n该磁盘剩余空间:0 B")) << box;
  // The record on that disk failed too: said in the log, with the unit's facts, not in a box.
  EXPECT_TRUE(AnyStartsWith(line.ui.log, "生产记录无法写入:" + record.string() + " "));
  EXPECT_TRUE(AnyStartsWith(line.ui.log, "此设备的记录无法保存，请记下:0223456789ABCDEF0000 100001 "));

  // Room again: the next press writes the unit's end first, then burns the unit.
  ASSERT_TRUE(disk.Free()) << disk.error();
  line.ui.boxes.clear();
  EXPECT_EQ(station->OnBurn().outcome, BurnOutcome::Verified);
  EXPECT_TRUE(line.ui.boxes.empty()) << line.ui.boxes.front().text;
  EXPECT_EQ(Sqlite3(record, "SELECT serial, chip_id, outcome FROM burns ORDER BY id"),
            "100000|0123456789ABCDEF0000|verified\n"
            "100001|0223456789ABCDEF0000|id-failed\n"
            "100001|0223456789ABCDEF0000|verified\n");
}

}  // namespace
}  // namespace pelmo::test
