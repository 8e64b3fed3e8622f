/*
 * Runs RotateBySize on real files in temporary folders and compares what is left by name and
 * content, so that a lost, extra or misnamed file shows. Most checks come from a table of folders
 * before and after, read back through Files. Two further tests cover a move that cannot be made
 * and eight threads that rotate the same path together. Throughout, having nothing to rotate
 * counts as success with rotated false, while a failure also carries an error text.
 */
#include "platform/size_rotation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

// The folder's files by name, with what each holds.
std::map<std::string, std::string> Files(const fs::path& folder) {
  // The directory is listed in no fixed order; the map sorts by name, so two folders compare equal
  // whatever the order. Each entry is read as a file, so this suits folders without subfolders.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = test::ReadFile(e.path());
  return files;
}

TEST(RotateBySize, MovesAFullFileOnAndKeepsTheNewestOnes) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;
    // First the size in bytes from which the file is moved, then how many numbered files are kept:
    // {4, 3} leaves 3 bytes alone, moves 4 and keeps .1 to .3.
    SizeRotation rotation;
    bool rotated;
    std::map<std::string, std::string> after;
  };
  // Each kept file moves up by exactly one number, and gaps are not closed: with only .2 present
  // it becomes .3, and the full file still becomes .1.
  const Case cases[] = {
      {"below the limit: left alone", {{"jlink.log", "123"}, {"jlink.log.1", "old"}}, {4, 3}, false,
       {{"jlink.log", "123"}, {"jlink.log.1", "old"}}},
      {"at the limit: becomes .1", {{"jlink.log", "1234"}}, {4, 3}, true, {{"jlink.log.1", "1234"}}},
      {"the kept ones move on, the oldest goes",
       {{"jlink.log", "new!"}, {"jlink.log.1", "one"}, {"jlink.log.2", "two"}, {"jlink.log.3", "three"}},
       {4, 3},
       true,
       {{"jlink.log.1", "new!"}, {"jlink.log.2", "one"}, {"jlink.log.3", "two"}}},
      {"a gap in the kept ones", {{"jlink.log", "12345"}, {"jlink.log.2", "two"}}, {4, 3}, true,
       {{"jlink.log.1", "12345"}, {"jlink.log.3", "two"}}},
      {"keep 1", {{"jlink.log", "12345"}, {"jlink.log.1", "one"}}, {4, 1}, true, {{"jlink.log.1", "12345"}}},
      {"keep 0: the full file goes", {{"jlink.log", "12345"}}, {4, 0}, true, {}},
      {"no file", {{"jlink.log.1", "one"}}, {4, 3}, false, {{"jlink.log.1", "one"}}},
      {"other files stay", {{"jlink.log", "1234"}, {"trace.log", "x"}}, {4, 3}, true,
       {{"jlink.log.1", "1234"}, {"trace.log", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    for (const auto& [name, bytes] : c.before) test::WriteFile(dir.path() / name, bytes);
    const RotationResult result = RotateBySize((dir.path() / "jlink.log").string(), c.rotation);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.rotated, c.rotated);
    EXPECT_EQ(Files(dir.path()), c.after);
  }
}

TEST(RotateBySize, AFileThatCannotBeMovedIsAnErrorAndStaysWhereItWas) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "jlink.log", "12345");
  fs::create_directory(dir.path() / "jlink.log.1");  // a folder in the way of the rename
  // With something inside, the folder cannot be removed as an empty one either, so the way stays
  // blocked.
  test::WriteFile(dir.path() / "jlink.log.1" / "x", "x");
  const RotationResult result = RotateBySize((dir.path() / "jlink.log").string(), {4, 1});
  EXPECT_FALSE(result.rotated);
  EXPECT_NE(result.error.find("jlink.log"), std::string::npos) << result.error;
  EXPECT_EQ(test::ReadFile(dir.path() / "jlink.log"), "12345");
}

// Lanes (threads of one station) and stations (processes) that rotate at once: the full file is
// moved once, not once per rotator, so no kept file is pushed out by a rotation of nothing.
TEST(RotateBySize, RotatorsAtOnceRotateOnce) {
  test::TempDir dir;
  const std::string path = (dir.path() / "jlink.log").string();
  test::WriteFile(path, "full");
  test::WriteFile(dir.path() / "jlink.log.1", "one");
  std::atomic<int> rotated{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> rotators;
  for (int i = 0; i < 8; ++i) {
    // The threads spin until all have been started, so that their calls overlap instead of running
    // one after another.
    rotators.emplace_back([&] {
      while (!go) std::this_thread::yield();
      const RotationResult r = RotateBySize(path, {4, 3});
      EXPECT_TRUE(r.ok()) << r.error;
      if (r.rotated) ++rotated;
    });
  }
  go = true;
  for (auto& t : rotators) t.join();
  EXPECT_EQ(rotated, 1);
  // A second rotation would have left "full" in .2 and "one" in .3. The seven others must find no
  // file to move and still report success.
  const std::map<std::string, std::string> want = {{"jlink.log.1", "full"}, {"jlink.log.2", "one"}};
  EXPECT_EQ(Files(dir.path()), want);
}

}  // namespace
}  // namespace pelmo::platform
