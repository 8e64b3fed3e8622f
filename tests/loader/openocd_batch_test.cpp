// pelmo-openocd.sh, the batch file that programs through OpenOCD: run by the station's loader
// runner as a burn runs it, against the real openocd without a probe and against a stand-in
// openocd that records what it was asked to do.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader/loader_run.h"
#include "station/station.h"
#include "tests/support/temp_dir.h"

namespace pelmo::loader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kHex = ":020000040015E5\r\n:10A0000031323334353637383930414243444546AE\r\n:00000001FF\r\n";

// The stand-in writes each argument on a line of its own into args.txt, keeps a copy of the file
// the program command names, and ends as STANDIN_EXIT says, with STANDIN_SAYS as its output.
const std::string kStandIn = R"SH(#!/bin/sh
here=$(dirname -- "$0")
: > "$here/args.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$here/args.txt"; done
for a in "$@"; do
  case $a in
    'program {'*) f=${a#program \{}; f=${f%%\}*}; cp -- "$f" "$here/programmed.hex" ;;
  esac
done
printf '%s\n' "Open On-Chip Debugger (stand-in)" "${STANDIN_SAYS-** Programming Finished **
** Verified OK **}"
exit "${STANDIN_EXIT:-0}"
)SH";

class OpenocdBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "stand in");
    const fs::path standIn = dir.path() / "stand in" / "openocd";
    WriteFile(standIn, kStandIn);
    fs::permissions(standIn, fs::perms::owner_all);
    fs::create_directories(dir.path() / "hex [files] {x}");
    WriteFile(hex, kHex);
  }

  // One attempt as a burn makes it: the job of a station whose settings choose the OpenOCD
  // batch file, with `extra` environment entries and optional probe serial.
  LoaderRun Flash(const std::string& interface, const std::vector<std::string>& serial,
                  const std::vector<std::string>& extra = {}, std::chrono::milliseconds limit = 30s) {
    station::StationOptions options;
    options.exeDir = std::string(PELMO_STATION_DIR) + "/";
    options.dataDir = dir.dir();
    options.settings.loaderBatch = "pelmo-openocd.sh";
    options.settings.openocdInterface = interface;
    LoaderJob job = station::LoaderJobFor(options, "dst_foo.hex", limit);
    job.hexPath = hex;  // a path with blanks, brackets and braces
    job.extraArgs = serial;
    job.environment.insert(job.environment.end(), extra.begin(), extra.end());
    return RunLoader(job);
  }

  std::vector<std::string> WithStandIn(std::vector<std::string> extra = {}) {
    const char* path = std::getenv("PATH");
    extra.push_back("PATH=" + (dir.path() / "stand in").string() + ":" + (path ? path : "/usr/bin:/bin"));
    return extra;
  }

  std::vector<std::string> StandInArgs() {
    std::vector<std::string> args;
    std::string all = ReadFile(dir.path() / "stand in" / "args.txt");
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  std::string Log() { return ReadFile(dir.path() / "logs" / "dst_foo.log"); }

  TempDir dir{"pelmo openocd"};
  std::string hex = (dir.path() / "hex [files] {x}" / "my $image;.hex").string();
};

TEST_F(OpenocdBatchTest, RealOpenocdWithoutAProbeFailsCleanlyWithErrorInTheLog) {
  // Every interface the station names, with and without a probe serial: OpenOCD finds no probe,
  // says so with "Error:", and the attempt fails well within the loader limit.
  for (const std::string interface : {"cmsis-dap", "jlink"}) {
    for (const std::vector<std::string>& serial : {std::vector<std::string>{}, std::vector<std::string>{"58000001"}}) {
      SCOPED_TRACE(interface + (serial.empty() ? "" : " serial"));
      const LoaderRun run = Flash(interface, serial);
      EXPECT_TRUE(run.result == AttemptResult::ExitStatus || run.result == AttemptResult::LogError) << run.reason;
      EXPECT_NE(run.errorLine.find("Error"), std::string::npos) << Log();
      EXPECT_NE(Log().find("Open On-Chip Debugger"), std::string::npos) << Log();
      EXPECT_LT(run.elapsed, 30s);
    }
  }
}

TEST_F(OpenocdBatchTest, ProgramsVerifiesAndResetsThroughTheChosenInterfaceAndProbe) {
  const LoaderRun run = Flash("jlink", {"58000001"}, WithStandIn());
  EXPECT_EQ(run.result, AttemptResult::Passed) << run.reason << Log();
  const std::vector<std::string> args = StandInArgs();
  ASSERT_EQ(args.size(), 12u) << ReadFile(dir.path() / "stand in" / "args.txt");
  const std::vector<std::string> expected{"-f", "interface/jlink.cfg", "-c", "adapter speed 4000",
                                          "-c", "transport select swd", "-c", "adapter serial 58000001",
                                          "-f", "target/rsl10.cfg",     "-c"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11), expected);
  // The image reaches OpenOCD as a copy with a plain path, which is gone afterwards.
  EXPECT_TRUE(args[11].starts_with("program {/tmp/pelmo-openocd.")) << args[11];
  EXPECT_TRUE(args[11].ends_with("/image.hex} verify reset exit")) << args[11];
  EXPECT_EQ(ReadFile(dir.path() / "stand in" / "programmed.hex"), kHex);
  const std::string copy = args[11].substr(9, args[11].find('}') - 9);
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
  EXPECT_NE(Log().find("Verified OK"), std::string::npos);

  // Without a serial no probe is named; the default interface is CMSIS-DAP.
  EXPECT_EQ(Flash("cmsis-dap", {}, WithStandIn()).result, AttemptResult::Passed) << Log();
  const std::vector<std::string> plain = StandInArgs();
  ASSERT_EQ(plain.size(), 10u);
  EXPECT_EQ(plain[1], "interface/cmsis-dap.cfg");
  EXPECT_EQ(plain[7], "target/rsl10.cfg");
}

TEST_F(OpenocdBatchTest, EveryFailureEndsWithAnErrorLineAndFailsTheAttempt) {
  struct Case {
    const char* what;
    std::string interface;
    std::vector<std::string> serial;
    std::vector<std::string> env;
    bool standInRuns;
  };
  const std::vector<Case> cases = {
      {"openocd fails without saying Error", "cmsis-dap", {}, WithStandIn({"STANDIN_EXIT=1", "STANDIN_SAYS=oops"}), true},
      {"openocd ends well but never verified", "cmsis-dap", {}, WithStandIn({"STANDIN_SAYS=done"}), true},
      {"a serial that is not letters and digits", "jlink", {"58 1;reset"}, WithStandIn(), false},
      {"an empty serial", "jlink", {""}, WithStandIn(), false},
      {"an interface that is not a plain name", "../../x", {}, WithStandIn(), false},
      {"an interface with Tcl in it", "jlink.cfg [exit]", {}, WithStandIn(), false},
      {"no openocd installed", "cmsis-dap", {}, {"PELMO_OPENOCD=no-such-openocd"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.path() / "stand in" / "args.txt");
    const LoaderRun run = Flash(c.interface, c.serial, c.env);
    EXPECT_FALSE(run.passed());
    EXPECT_TRUE(run.errorLine.starts_with("Error: ")) << Log();
    EXPECT_EQ(fs::exists(dir.path() / "stand in" / "args.txt"), c.standInRuns);
  }

  // A HEX file that cannot be read never reaches OpenOCD.
  fs::remove(hex);
  const LoaderRun missing = Flash("cmsis-dap", {}, WithStandIn());
  EXPECT_NE(missing.errorLine.find("cannot read HEX file"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(dir.path() / "stand in" / "args.txt"));
}

}  // namespace
}  // namespace pelmo::loader
