// A data folder shared by a group: nothing the station writes follows a link out of it, and a
// file it cannot replace is named with the reason. The station core on the simulated line.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tests/burn/burn_line.h"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;
using station::BurnOutcome;

// Its low half, A000, is the load address in the ID record lines that id_record_test.cpp expects.
constexpr std::uint32_t kIdArea = 0x0015A000;

TEST_F(BurnLine, LinkOutOfTheDataFolderStopsTheBurnBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    const char* link;        // in the data folder
    const char* target;      // in the outside folder
    bool targetIsFolder;
  };
  const Case cases[] = {
      {"logs folder", "logs", "logs", true},
      {"ID image", "dst_foo.hex", "dst_foo.hex", false},
      {"product file", "Q58A.hex", "Q58A.hex", false},
      {"dangling record", "pelmo-records.sqlite", "records.sqlite", false},
      {"record's -wal", "pelmo-records.sqlite-wal", "records.sqlite-wal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp and TearDown once per test, not per case, so the loop restarts the fixture
    // itself.
    TearDown();
    SetUp();
    auto station = LoggedInStation();
    // Boxes shown up to login must not count towards the single box expected below.
    ui.boxes.clear();
    // stationDir ends in a slash, so the first parent_path only drops that and the second goes up
    // a level: /t/s/ gives /t/s, then /t, and the folder is /t/outside/.
    const std::string outside = fs::path(stationDir).parent_path().parent_path().string() + "/outside/";
    fs::create_directories(outside);
    const std::string target = outside + c.target;
    // The case is picked by its name: renamed, it would get an existing target and no longer test
    // a dangling link.
    const bool dangling = std::string(c.name).starts_with("dangling");
    if (c.targetIsFolder) {
      fs::create_directories(target);
      WriteFile(target + "/dst_foo.log", "kept\n");
    } else if (!dangling) {
      WriteFile(target, "kept\n");
    }
    // A symlink cannot be created over an existing name, so whatever is there goes first;
    // remove_all accepts a missing path. The link appears only after login, so OnBurn itself has
    // to find it.
    fs::remove_all(stationDir + c.link);
    fs::create_symlink(target, stationDir + c.link);

    const auto report = station->OnBurn();

    EXPECT_NE(report.outcome, BurnOutcome::Verified);
    ASSERT_TRUE(report.failure);
    EXPECT_EQ(report.failure->code, pelmo::station::FailureCode::LinkInDataFolder);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "数据文件夹中有链接:" + stationDir + c.link);
    if (c.targetIsFolder) {
      EXPECT_EQ(ReadFile(target + "/dst_foo.log"), "kept\n");
      // A single entry means no new log was added beside the kept one.
      EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    } else if (dangling) {
      // A write through a dangling link would create its target.
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), "kept\n");
    }
    // Erased flash reads 0xFF, so these bytes show that no ID was programmed.
    EXPECT_EQ(ReadDevice(kIdArea, 4), std::vector<std::uint8_t>(4, 0xFF)) << "the device was touched";
  }
}

TEST_F(BurnLine, LinkedLaneFolderIsFoundBeforeTheLaneWritesThere) {
  const std::string outside = fs::path(stationDir).parent_path().parent_path().string() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(stationDir + "lanes");
  fs::create_directory_symlink(outside, stationDir + "lanes/2");
  station::StationOptions options;
  options.exeDir = stationDir;
  const auto lane2 = station::LaneFilesOf(stationDir, station::Lane{2, "", 58000102, {}});
  EXPECT_EQ(station::LinkInDataFolder(options, lane2, {"Q58A.hex", "dst_foo.hex"}, stationDir + "pelmo-records.sqlite"),
            stationDir + "lanes/2");
  // The link at lanes/2 is still there, but this lane's files do not lie behind it, so nothing is
  // reported.
  const auto lane1 = station::LaneFilesOf(stationDir, station::Lane{});
  EXPECT_EQ(station::LinkInDataFolder(options, lane1, {"Q58A.hex", "dst_foo.hex"}, stationDir + "pelmo-records.sqlite"),
            std::nullopt);
}

}  // namespace
}  // namespace pelmo::test
