// The flash loader runner and its log judgement, with small batch files written per test.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader/loader_run.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"

namespace pelmo::loader {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using namespace std::chrono_literals;

const std::string kFailed = "烧录失败";
const std::string kTimedOut = "超时,烧录未成功";

std::string StartLine(const std::string& hexName) { return "烧录:" + hexName + "..."; }

// A station folder with a batch file of the given body.
class LoaderTest : public ::testing::Test {
 protected:
  explicit LoaderTest(const std::string& prefix = "pelmo-loader") : station(prefix) {}

  void WriteBatch(const std::string& body) {
    const fs::path batch = station.path() / kBatchFileName;
    WriteFile(batch, "#!/bin/sh\n" + body + "\n");
    fs::permissions(batch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  std::string LogOf(const std::string& hexName) { return LoaderLogPath(station.dir(), hexName); }

  TempDir station;
  test::RecordingUi ui;
};

TEST(LoaderLogPathTest, EveryLowerCaseHexBecomesLog) {
  const struct {
    const char* hexName;
    const char* logName;
  } cases[] = {
      {"dst_foo.hex", "dst_foo.log"},
      {"A.hex.hex", "A.log.log"},
      {"q.hexa.hex", "q.loga.log"},
      {"UPPER.HEX", "UPPER.HEX"},
      {"noext", "noext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoaderLogPath("/st ation/", c.hexName), std::string("/st ation/logs/") + c.logName) << c.hexName;
  }
}

TEST(CheckLoaderLogTest, JudgesLinesAndTheCaseSensitiveMarker) {
  const struct {
    const char* name;
    std::string bytes;
    bool passes;
  } cases[] = {
      {"report", "Connecting...\r\nO.K.\r\n", true},
      {"last line without line end", "O.K.", true},
      {"zero bytes", "", false},
      {"only blank lines", "\n\r\n\n", true},
      {"Error in a later line", "Downloading\nError: verify failed\n", false},
      {"Error at the very start", "Error", false},
      {"Error inside a word", "noErrors\n", false},
      {"other cases of the word", "ERROR\nerror\n", true},
      {"marker split over two lines", "Err\nor\n", true},
      {"UTF-8 text around it", "烧录 Error 失败\n", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path log = dir.path() / "x.log";
    WriteFile(log, c.bytes);
    EXPECT_EQ(CheckLoaderLog(log.string()), c.passes) << c.name;
  }
  EXPECT_FALSE(CheckLoaderLog((dir.path() / "missing.log").string()));
  EXPECT_FALSE(CheckLoaderLog(dir.path().string())) << "a folder is no log";
}

TEST_F(LoaderTest, AttemptIsJudgedByWhatTheLoaderLeft) {
  const struct {
    const char* name;
    std::string body;
    bool passes;
  } cases[] = {
      {"success", R"(printf 'O.K.\r\n' > "$2")", true},
      {"exit code is not examined", R"(printf 'O.K.\n' > "$2"; exit 3)", true},
      {"Error in the log", R"(printf 'Writing failed.\nError\n' > "$2")", false},
      {"empty log", R"(: > "$2")", false},
      {"log of blank lines", R"(printf '\n\n' > "$2")", true},
      {"ERROR and error only", R"(printf 'ERROR\nerror\n' > "$2")", true},
      {"crash without a log", R"(kill -KILL $$)", false},
      {"no log written", "exit 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch(c.body);
    ui.log.clear();
    const bool passed = BurnHexFile(station.dir(), "dst_foo.hex", ui, 10s);
    EXPECT_EQ(passed, c.passes);
    std::vector<std::string> expected{StartLine("dst_foo.hex")};
    if (!c.passes) expected.push_back(kFailed);
    EXPECT_EQ(ui.log, expected);
  }
}

TEST_F(LoaderTest, MissingOrUnstartableBatchFileFails) {
  EXPECT_FALSE(BurnHexFile(station.dir(), "dst_foo.hex", ui, 10s));
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kFailed}));

  ui.log.clear();
  WriteFile(station.path() / kBatchFileName, "#!/bin/sh\nprintf 'O.K.\\n' > \"$2\"\n");  // not executable
  EXPECT_FALSE(BurnHexFile(station.dir(), "dst_foo.hex", ui, 10s));
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kFailed}));
}

TEST_F(LoaderTest, StaleLogCannotPassAnAttemptThatWroteNothing) {
  fs::create_directories(station.path() / "logs");
  WriteFile(LogOf("dst_foo.hex"), "O.K.\n");
  WriteBatch("exit 0");
  EXPECT_FALSE(BurnHexFile(station.dir(), "dst_foo.hex", ui, 10s));
  EXPECT_FALSE(fs::exists(LogOf("dst_foo.hex")));
}

// The batch file writes what it was given (argument count, both arguments, its directory)
// into the log it was told to write.
class LoaderArgumentsTest : public LoaderTest {
 protected:
  LoaderArgumentsTest() : LoaderTest("pelmo loader with blanks") {}
};

TEST_F(LoaderArgumentsTest, TwoArgumentsWhateverTheFolderAndName) {
  WriteBatch(R"sh(printf '%s\n' "$#" "$1" "$2" "$(pwd)" > "$2")sh");
  ASSERT_FALSE(fs::exists(station.path() / "logs"));
  for (const std::string hexName : {"dst_foo.hex", "A.hex.hex", "my product.hex"}) {
    SCOPED_TRACE(hexName);
    ui.log.clear();
    EXPECT_TRUE(BurnHexFile(station.dir(), hexName, ui, 10s));
    EXPECT_EQ(ui.log, std::vector<std::string>{StartLine(hexName)});
    const std::string logPath = LogOf(hexName);
    EXPECT_EQ(ReadFile(logPath),
              "2\n" + station.dir() + hexName + "\n" + logPath + "\n" + fs::current_path().string() + "\n");
  }
  EXPECT_TRUE(fs::exists(station.path() / "logs" / "A.log.log"));
}

// True while some process of the group is still running (zombies waiting for their parent
// to reap them run no more).
bool GroupHasLiveProcess(pid_t pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    long group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

TEST_F(LoaderTest, HungLoaderIsEndedWithItsWholeGroup) {
  const fs::path pidFile = station.path() / "pid";
  // The batch file and a child of it both hang; the child would outlive a kill of the batch
  // process alone.
  WriteBatch("echo $$ > '" + pidFile.string() + "'\nsleep 1000 &\nsleep 1000\n");
  EXPECT_FALSE(BurnHexFile(station.dir(), "dst_foo.hex", ui, 500ms));
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kTimedOut}));

  std::ifstream in(pidFile);
  pid_t pgid = 0;
  ASSERT_TRUE(in >> pgid) << "the batch file did not start within the limit";
  EXPECT_NE(kill(pgid, 0), 0) << "the batch process was not reaped";
  // SIGKILL has been sent to the whole group; the children go as soon as the kernel has
  // delivered it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (GroupHasLiveProcess(pgid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(GroupHasLiveProcess(pgid));
  if (GroupHasLiveProcess(pgid)) kill(-pgid, SIGKILL);  // leave no hung sleeper behind a failure
}

}  // namespace
}  // namespace pelmo::loader
