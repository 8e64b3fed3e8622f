// Two line operators, two accounts of one group with Debian's umask 022, burn in turn on one data
// folder: each replaces what the other wrote (images, logs, downloads, the SQLite record and its
// -wal/-shm) and every burn verifies. The real pelmo-cli on the simulated line, each run under
// its own uid through setpriv; needs root (as CI has) and no user accounts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/burn/burn_line.h"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;

constexpr int kGroup = 58000;
constexpr int kOperator1 = 58001;
constexpr int kOperator2 = 58002;
constexpr int kOtherGroup = 58003;  // an operator's account not yet in the line's group

class TwoOperators : public BurnLine {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !FindProgram("setpriv")) GTEST_SKIP() << "needs root and setpriv to act as two operators";
    BurnLine::SetUp();
    // The shared data folder as the package makes it: the group's, setgid, group-writable.
    dataDir = fs::path(stationDir).parent_path().parent_path().string() + "/data/";
    fs::create_directories(dataDir);
    ASSERT_EQ(::chown(dataDir.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(dataDir.c_str(), 02775), 0);
    ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
    // The program from the test's own tree: the build folder may lie where other accounts cannot go.
    fs::copy_file(std::string(PELMO_STATION_DIR) + "/pelmo-cli", stationDir + "pelmo-cli");
    WriteFile(stationDir + "pelmo.toml", "[station]\ndata_dir = \"" + dataDir + "\"\n[server]\nbase_url = \"" +
                                             settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                                             settings.probeDriver + "\"\n");
  }

  // pelmo-cli as one operator: that uid, the shared group only, umask 022.
  ProgramRun As(int uid, std::vector<std::string> args, int gid = kGroup) {
    const std::vector<std::string> prefix{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                          "--clear-groups", "sh", "-c", "umask 022; exec \"$0\" \"$@\"",
                                          stationDir + "pelmo-cli", "--station-dir", stationDir};
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return RunProgram(*FindProgram("setpriv"), args);
  }

  // Every file and folder the station made in the data folder lets the group read and write it.
  void ExpectAllGroupWritable() {
    for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, static_cast<gid_t>(kGroup)) << entry.path();
      EXPECT_EQ(st.st_mode & 060, 060u) << entry.path() << " mode " << std::oct << (st.st_mode & 07777);
    }
  }

  std::string dataDir;
};

TEST_F(TwoOperators, BurnInTurnOnOneDataFolder) {
  const auto imported = As(kOperator1, {"import-params", stationDir + "Q57parameters.txt"});
  ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
  int burns = 0;
  for (const int uid : {kOperator1, kOperator2, kOperator1, kOperator2}) {
    SCOPED_TRACE("burn " + std::to_string(++burns) + " by uid " + std::to_string(uid));
    if (burns == 3) {
      // The parameter image of the first operator, replaced by the second.
      const auto again = As(kOperator2, {"import-params", stationDir + "Q57parameters.txt"});
      ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    }
    const auto burn = As(uid, {"burn", "--index", "0", "--serial", "next", "--params", "--guest"});
    EXPECT_EQ(burn.exitCode, 0) << burn.out << burn.err;
    ExpectAllGroupWritable();
  }
  for (const char* made : {"Q58A.hex", "dst_foo.hex", "dst_q58_parameters.hex", "logs/dst_foo.log",
                           "pelmo-records.sqlite"}) {
    EXPECT_TRUE(fs::exists(dataDir + made)) << made;
  }
  const auto records = As(kOperator2, {"records", "--format", "csv"});
  ASSERT_EQ(records.exitCode, 0) << records.err;
  std::size_t verified = 0;
  for (std::size_t at = records.out.find(",verified,"); at != std::string::npos; at = records.out.find(",verified,", at + 1)) {
    ++verified;
  }
  EXPECT_EQ(verified, 4u) << records.out;
}

// A file left by an older station that only its owner may write: the other operator's burn stops
// with one box naming the file and why.
TEST_F(TwoOperators, FileTheOtherOperatorCannotReplaceIsNamedWithTheReason) {
  ASSERT_EQ(As(kOperator1, {"burn", "--index", "0", "--serial", "next", "--guest"}).exitCode, 0);
  ASSERT_EQ(::chmod((dataDir + "dst_foo.hex").c_str(), 0644), 0);
  const auto burn = As(kOperator2, {"burn", "--index", "0", "--serial", "next", "--guest"});
  EXPECT_EQ(burn.exitCode, 1) << burn.out << burn.err;
  EXPECT_NE(burn.err.find("文件无法写入:" + dataDir + "dst_foo.hex cannot replace " + dataDir +
                          "dst_foo.hex: Permission denied"),
            std::string::npos)
      << burn.err;
}

// The data folder as another account left it, not writable by this operator: one clear message
// naming it, before anything is read or written.
TEST_F(TwoOperators, DataFolderThatCannotBeWrittenIsNamedFirst) {
  ASSERT_EQ(::chmod(dataDir.c_str(), 02755), 0);
  const auto burn = As(kOperator1, {"burn", "--index", "0", "--serial", "next", "--guest"});
  EXPECT_EQ(burn.exitCode, 2);
  EXPECT_EQ(burn.err.rfind("数据文件夹无法写入:" + dataDir + " Permission denied", 0), 0u) << burn.err;
  EXPECT_TRUE(fs::is_empty(dataDir));
}

// An operator whose account is not in the line's group yet: the station and doctor name the
// group that may write the folder and that joining it takes a new login.
TEST_F(TwoOperators, AnOperatorOutsideTheGroupIsToldWhichGroupToJoin) {
  ASSERT_EQ(As(kOperator2, {"burn", "--index", "0", "--serial", "next", "--guest"}).exitCode, 0);  // the record is there
  const auto burn = As(kOperator1, {"burn", "--index", "0", "--serial", "next", "--guest"}, kOtherGroup);
  EXPECT_EQ(burn.exitCode, 2);
  EXPECT_EQ(burn.err.rfind("数据文件夹无法写入:" + dataDir + " Permission denied\n" + "只有" + std::to_string(kGroup) +
                               "组的用户可以写入，加入该组后须重新登录",
                           0),
            0u)
      << burn.err;
  const auto doctor = As(kOperator1, {"doctor"}, kOtherGroup);
  EXPECT_EQ(doctor.exitCode, 1);
  EXPECT_NE(doctor.out.find("✘ data folder: " + dataDir + ": not in group " + std::to_string(kGroup) +
                            ", which may write here (Permission denied) → sudo adduser "),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("✘ record: " + dataDir + "pelmo-records.sqlite: not in group " + std::to_string(kGroup)),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("readonly database"), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace pelmo::test
