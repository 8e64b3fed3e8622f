// The flash loader runner and pelmo-cli flash against the simulated line's batch file,
// loader and device.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader/loader_run.h"
#include "station/settings.h"
#include "station/station.h"
#include "tests/support/recording_ui.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_line.h"
#include "tests/support/temp_dir.h"

namespace pelmo::loader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

// Second log line of an attempt that fails for a reason other than the limit; kTimedOut takes its
// place when the limit ends it, and a passed attempt logs neither. pelmo-cli prints the same text
// on its standard output.
const std::string kFailed = "烧录失败";
const std::string kTimedOut = "超时,烧录未成功";
std::string StartLine(const std::string& hexName) { return "烧录:" + hexName + "..."; }

// 16 ID bytes at 0x0015A000: an extended linear address record for 0x0015, data at 0xA000.
const std::string kIdHex =
    ":020000040015E5\r\n:10A0000031323334353637383930414243444546AE\r\n:00000001FF\r\n";
// The data of kIdHex as hex text, two digits a byte: record address 0xA000 above the base 0x0015
// gives 0x0015A000, and its 0x10 bytes become these 32 characters.
const std::string kIdBytes = "31323334353637383930414243444546";

// A station folder (with a blank in its path) holding the simulated line's batch file and
// loader, a HEX file, and a device on the probe.
class LoaderSimTest : public ::testing::Test {
 protected:
  // The device's path travels in the environment because the batch file is given just the HEX and
  // log paths. A device that cannot be made stops the test here, before its body runs.
  void SetUp() override {
    test::InstallSimLoader(station.path());
    test::WriteFile(station.path() / "dst_foo.hex", kIdHex);
    ASSERT_TRUE(test::NewSimDevice(target, "0123456789ABCDEF"));
    env.Set("PELMO_SIM_TARGET", target.string());
  }

  // Reads back the range kIdHex writes. Where nothing was programmed it reads as 32 times F, which
  // is how the fault test shows that the device stayed untouched.
  std::string IdArea() { return test::ReadSimDevice(target, 0x0015A000, 16); }

  // One attempt as the station makes it, with the shipped limit unless told otherwise.
  LoaderRun Flash(const std::string& hexName,
                  std::chrono::milliseconds timeout = station::Timing{}.loaderTimeout) {
    // A new Station serves one call, so between two calls of a test the folder, the device and the
    // lines in `ui` carry over.
    station::StationOptions options;
    options.exeDir = station.dir();
    station::RetryPolicy retry;
    retry.loaderTimeout = timeout;
    options.retry = retry;
    station::Station flasher(options, ui);
    return flasher.FlashOnce(hexName);
  }

  test::TempDir station{"pelmo sim station"};
  test::TempDir line{"pelmo-sim-line"};
  // Members are initialized in the order they are declared, so `line` has to stay above `target`.
  fs::path target = line.path() / "device.rsl10";
  ScopedEnv env;
  test::RecordingUi ui;
};

TEST_F(LoaderSimTest, ProgramsTheHexFileIntoTheDevice) {
  const LoaderRun run = Flash("dst_foo.hex");
  EXPECT_EQ(run.result, AttemptResult::Passed) << run.reason;
  EXPECT_EQ(ui.log, std::vector<std::string>{StartLine("dst_foo.hex")});
  EXPECT_EQ(IdArea(), kIdBytes);
  EXPECT_NE(test::ReadFile(station.path() / "logs" / "dst_foo.log").find("O.K."), std::string::npos);
}

TEST_F(LoaderSimTest, LoaderFaultsFailTheAttempt) {
  const struct {
    const char* name;
    const char* knob;
    AttemptResult result;
    std::string errorLine;
  } cases[] = {
      {"empty log", "PELMO_SIM_LOADER_EMPTY_LOG", AttemptResult::LogEmpty, ""},
      {"crash without a log", "PELMO_SIM_LOADER_CRASH", AttemptResult::ExitStatus, ""},
      {"no probe: exits 1, the report says Error", "PELMO_SIM_PROBE_ABSENT", AttemptResult::ExitStatus,
       "Error: no device: no probe connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The knob lives for one round of the loop, so a case runs with its own fault alone. The
    // fixture's log is shared by the rounds and has to be emptied by hand.
    ScopedEnv knob{{c.knob, "1"}};
    ui.log.clear();
    const LoaderRun run = Flash("dst_foo.hex");
    // The exit status outranks the report: without a probe the result is ExitStatus, not LogError,
    // yet the report's line still arrives in errorLine.
    EXPECT_EQ(run.result, c.result) << AttemptResultCode(run.result) << ": " << run.reason;
    EXPECT_EQ(run.errorLine, c.errorLine);
    EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kFailed}));
    EXPECT_EQ(IdArea(), std::string(32, 'F'));
  }
}

// True while a process that runs a program of `folder` is still running (zombies aside).
bool ProgramOfFolderRuns(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries of /proc that are no process give an empty text here and drop out at the search
    // below.
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(folder.string()) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program's name in parentheses, and that name may itself hold a
    // parenthesis, so the search runs from the end: in "12 (a) b) S 1" it finds the last ") " and
    // reads S.
    const auto close = line.rfind(") ");
    if (close != std::string::npos && line[close + 2] != 'Z' && line[close + 2] != 'X') return true;
  }
  return false;
}

TEST_F(LoaderSimTest, HungLoaderIsGoneWhenTheLimitHasPassed) {
  ScopedEnv hang{{"PELMO_SIM_LOADER_HANG", "1"}};
  EXPECT_EQ(Flash("dst_foo.hex", 300ms).result, AttemptResult::TimedOut);
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kTimedOut}));
  // A killed process may need a moment to vanish, so the check polls for up to 5 s and leaves the
  // verdict to one last look.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ProgramOfFolderRuns(station.path()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(ProgramOfFolderRuns(station.path()));
}

TEST_F(LoaderSimTest, CliFlashesOneFileOfTheStationFolder) {
  const auto cli = test::BuildStationDir() / "pelmo-cli";
  const test::ProgramRun run = test::RunProgram(cli, {"--station-dir", station.path().string(), "flash", "dst_foo.hex"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, StartLine("dst_foo.hex") + "\n");
  EXPECT_EQ(IdArea(), kIdBytes);

  // A plain name without a file is still an attempt: it logs its start, fails and exits with 1.
  // The name that leads out of the folder, below, is refused before any start line, with exit code
  // 2.
  const test::ProgramRun missing = test::RunProgram(cli, {"--station-dir", station.path().string(), "flash", "gone.hex"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, StartLine("gone.hex") + "\n" + kFailed + "\n");

  const test::ProgramRun outside = test::RunProgram(cli, {"--station-dir", station.path().string(), "flash", "../x.hex"});
  EXPECT_EQ(outside.exitCode, 2);
  EXPECT_EQ(outside.out, "");
}

}  // namespace
}  // namespace pelmo::loader
