/*
 * Checks that a write either replaces the whole file or leaves the folder as it was. Success is
 * judged by the content, the folder listing and the mode of the new file. Failure is judged by
 * comparing the folder before and after, so a leftover temporary file shows in both directions.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> FolderEntries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(WriteFileAtomically, WritesOrReplacesTheWholeFile) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file yet
    std::string bytes;
  };
  // The explicit length in the last case keeps the NUL byte, at which a string made from the
  // literal alone would end.
  const Case cases[] = {
      {"new file", nullptr, "line 1\r\nline 2\r\n"},
      {"replaces a longer file", "a much longer earlier content\r\n", "short"},
      {"empty content", "old", ""},
      {"binary bytes", nullptr, std::string("\0\xFF\r\n", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path target = dir.path() / "image.hex";
    if (c.before) test::WriteFile(target, c.before);
    ASSERT_TRUE(WriteFileAtomically(target, c.bytes));
    EXPECT_EQ(test::ReadFile(target), c.bytes);
    EXPECT_EQ(FolderEntries(dir.path()), std::set<std::string>{"image.hex"});
  }
}

TEST(WriteFileAtomically, KeepsTheModeOfTheFileItReplaces) {
  test::TempDir dir;
  const fs::path target = dir.path() / "pelmo.sh";
  test::WriteFile(target, "old");
  // Owner execute is not a bit that a newly created data file usually has, so a replacement that
  // dropped the old mode would show.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(WriteFileAtomically(target, "new"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);
}

TEST(WriteFileAtomically, FailureLeavesEverythingAsItWas) {
  test::TempDir dir;
  const fs::path folderTarget = dir.path() / "is-a-folder";
  fs::create_directory(folderTarget);
  const fs::path readOnly = dir.path() / "read-only.hex";
  test::WriteFile(readOnly, "kept");
  fs::permissions(readOnly, fs::perms::owner_read);
  // Taken once the setup is complete, so any further name must come from a failed write.
  const auto before = FolderEntries(dir.path());

  // A missing parent folder is an error and is not created, which the final listing confirms.
  EXPECT_FALSE(WriteFileAtomically(dir.path() / "no-such-folder" / "x.hex", "data"));
  EXPECT_FALSE(WriteFileAtomically(folderTarget, "data"));
  EXPECT_TRUE(fs::is_directory(folderTarget));

  // The read-only file, by a user whom its mode binds and who may write the folder: only the
  // file's mode can stop the write.
  ASSERT_TRUE(test::HandToUnprivilegedUser(dir.path()));
  // The result comes back from the other user's run as a number, so success is turned into 1 and
  // refusal into 0.
  const int written = test::AsUnprivilegedUser([&] { return WriteFileAtomically(readOnly, "data") ? 1 : 0; });
  if (written == test::kCannotDropRoot) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(written, 0) << "a read-only file was replaced";
  EXPECT_EQ(test::ReadFile(readOnly), "kept");
  EXPECT_EQ(FolderEntries(dir.path()), before);
}

}  // namespace
}  // namespace pelmo::platform
