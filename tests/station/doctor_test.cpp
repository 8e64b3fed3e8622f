// The set-up checks as a line engineer reads them: what failed, why, and the next step.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/record.h"
#include "station/doctor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace pelmo::station {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A build folder runs on the defaults; an installed station without its settings file does not.
TEST(Doctor, NoSettingsFileFailsOnlyOnAnInstalledStation) {
  const test::TempDir root;
  const std::string installed = root.dir() + "usr/lib/pelmo-station/";
  const std::string withFile = root.dir() + "other/usr/lib/pelmo-station/";
  WriteText(withFile + "pelmo.toml", "[server]\nbase_url = \"http://127.0.0.1:9/\"\n");
  const std::string build = root.dir() + "build/station/";
  fs::create_directories(installed);
  fs::create_directories(build);
  struct Case {
    std::string name;
    std::string stationDir;
    bool passed;
    std::string detail;
    std::string next;
  };
  const Case cases[] = {
      {"build folder", build, true, "none: " + build + "pelmo.toml not found, the defaults", ""},
      {"installed", installed, false, "none: " + installed + "pelmo.toml not found, the defaults",
       "sudo apt-get install --reinstall -o Dpkg::Options::=--force-confmiss pelmo-station"},
      {"installed with its file", withFile, true, withFile + "pelmo.toml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checks = CheckStation(c.stationDir);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front().what, "settings file");
    EXPECT_EQ(checks.front().passed, c.passed);
    EXPECT_EQ(checks.front().detail, c.detail);
    EXPECT_EQ(checks.front().next, c.next);
  }
}

// An operator not yet in the group that writes the data folder hears that, and how to join it,
// rather than what SQLite says of a record it may not write.
TEST(Doctor, AUserOutsideTheFoldersGroupIsToldToJoinIt) {
  const test::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string stationDir = root.dir() + "station/";
  WriteText(stationDir + "pelmo.toml", "[server]\nbase_url = \"http://127.0.0.1:9/\"\n");
  {
    const auto made = record::OpenLocation(stationDir + "pelmo-records.sqlite");
    ASSERT_TRUE(made.ok()) << made.error;
  }
  // The folder and the record belong to the group "root" here and are writable through it.
  ASSERT_EQ(::chmod(stationDir.c_str(), 0775), 0);
  ASSERT_EQ(::chmod((stationDir + "pelmo-records.sqlite").c_str(), 0664), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to check as a user outside the group";

  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const int exit = test::AsUnprivilegedUser([&] {
    ::close(channel[0]);
    std::string report;
    for (const Check& c : CheckStation(stationDir)) {
      if (c.what == "data folder" || c.what == "record") report += c.what + "|" + c.detail + "|" + c.next + "\n";
    }
    return ::write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
  });
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  ASSERT_EQ(exit, 0);
  const std::string join = "sudo adduser nobody root, then log out and in again";
  EXPECT_NE(report.find("data folder|" + stationDir + ": not in group root, which may write here"), std::string::npos)
      << report;
  EXPECT_NE(report.find("record|" + stationDir + "pelmo-records.sqlite: not in group root, which may write it|" + join),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("|" + join + "\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("readonly database"), std::string::npos) << report;
}

}  // namespace
}  // namespace pelmo::station
