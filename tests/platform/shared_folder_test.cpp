// The shared data folder's helpers: links found on the way down, files the group may write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/shared_folder.h"
#include "tests/support/temp_dir.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

TEST(SharedFolder, FirstLinkOnTheWayDownIsFound) {
  TempDir dir("pelmo-links");
  const std::string d = dir.dir();
  fs::create_directories(d + "real/logs");
  fs::create_directories(d + "outside");
  // The case paths below this link name things that exist on neither side, such as
  // lanes/2/logs/a.log, so the link has to be reported without the rest of the path being there.
  fs::create_directory_symlink(d + "outside", d + "real/lanes");
  fs::create_symlink(d + "outside/none.sqlite", d + "real/record.sqlite");  // dangling
  WriteFile(d + "real/logs/a.log", "x");
  const struct {
    std::string path;
    std::optional<std::string> link;
  } cases[] = {
      {d + "real/logs/a.log", std::nullopt},
      {d + "real/logs/not-yet.log", std::nullopt},
      {d + "real/lanes/2/logs/a.log", d + "real/lanes"},
      {d + "real/lanes", d + "real/lanes"},
      {d + "real/record.sqlite", d + "real/record.sqlite"},
      {d + "real/./logs/../lanes/x", d + "real/lanes"},
      {d + "elsewhere/record.sqlite", std::nullopt},  // outside the folder: not looked at
      {d + "real/", std::nullopt},
  };
  // The answer is the link's own path in tidied form: real/./logs/../lanes/x gives real/lanes,
  // with the dot parts gone.
  for (const auto& c : cases) EXPECT_EQ(FirstLinkBelow(d + "real/", c.path), c.link) << c.path;
}

TEST(SharedFolder, WhatTheProcessCreatesTheGroupMayWrite) {
  TempDir dir("pelmo-umask");
  // The mask belongs to the whole process, so the old value is kept and put back for the tests
  // that run after this one.
  const mode_t before = ::umask(027);
  ShareCreatedFilesWithGroup();
  const int fd = ::open((dir.dir() + "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Folders are asked for with 0777 where the file asked for 0666, which is why the two expected
  // modes differ.
  fs::create_directory(dir.dir() + "folder");
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat((dir.dir() + "file").c_str(), &st), 0);
  // Under 027 alone the file would get 0640. With the group's bits dropped from the mask it is
  // 007, and 0666 less 007 is 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // the group's bits given, the others' kept as they were
  ASSERT_EQ(::stat((dir.dir() + "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
}

TEST(SharedFolder, FolderThatCannotBeWrittenSaysWhy) {
  TempDir dir("pelmo-writable");
  WriteFile(dir.dir() + "file", "x");
  // An empty answer means the folder can be written; otherwise it is the system's error text.
  EXPECT_EQ(FolderNotWritable(dir.dir()), "");
  EXPECT_EQ(FolderNotWritable(dir.dir() + "missing"), "No such file or directory");
  EXPECT_EQ(FolderNotWritable(dir.dir() + "file"), "Not a directory");
}

}  // namespace
}  // namespace pelmo::platform
