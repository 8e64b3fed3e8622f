// The simulated flash loader behind the station's batch file pelmo.sh: programming, its report,
// refusing bad files before touching the device, the fault knobs and per-device faults, and the
// choice of probe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sim/device_file.h"
#include "sim/fault_counter.h"
#include "tests/sim/sim_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace pelmo::sim {
namespace {

using pelmo::test::ReadFile;
using pelmo::test::WriteFile;
using test::HexFile;
using test::kEndRecord;
using test::Record;
using test::RunResult;

// Sixteen ASCII characters, "1234567890ABCDEF", at 0x0015A000: the type 4 record gives the upper
// half 0x0015 and the data record the offset 0xA000.
const std::string kIdHex = HexFile({Record(4, 0, {0x00, 0x15}),
                                    Record(0, 0xA000, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                                                       0x39, 0x30, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}),
                                    kEndRecord});

// Runs the station's pelmo.sh as a separate process against a device file of its own. What
// happened is judged from three places: the exit code or signal, the log, and the device file,
// which is read directly and not through the loader.
class SimLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateDevice(target, {1, 2, 3, 4, 5, 6, 7, 8}), DeviceError::kNone);
    // Only the folder for HEX files is made here. The logs folder is left out, so the run has to
    // create it.
    std::filesystem::create_directory(dir.path() / "hex files");
  }

  std::string WriteHex(const std::string& name, const std::string& text) {
    const std::string path = (dir.path() / "hex files" / name).string();
    WriteFile(path, text);
    return path;
  }

  RunResult RunPelmo(const std::string& hex, std::vector<std::string> settings = {}) {
    // The target travels as a setting of the child process, so this process's own environment
    // stays as it is.
    settings.push_back("PELMO_SIM_TARGET=" + target);
    return test::Run({test::StationDir() + "/pelmo.sh", hex, log}, settings);
  }

  /// Starts pelmo.sh in its own process group, as the station does, on the default probe.
  pid_t StartPelmo(const std::string& hex, std::vector<std::string> settings = {}) {
    settings.push_back("PELMO_SIM_TARGET=" + target);
    return test::StartInOwnGroup({test::StationDir() + "/pelmo.sh", hex, log}, settings);
  }

  // Arms the fault through the pelmo-sim tool, so its command line is tested too. A failed ASSERT
  // here ends only this helper; the calling test goes on.
  void SetFault(const std::string& device, const std::string& kind, int times) {
    const auto set = test::Run({test::SimProgram("pelmo-sim"), "fault", device, kind, std::to_string(times)});
    ASSERT_EQ(set.exitCode, 0) << set.err;
  }

  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    EXPECT_EQ(ReadMemory(target, address, bytes), DeviceError::kNone);
    return bytes;
  }

  // target and log are built from dir, so it has to stay the first member. The folder name has a
  // blank, which the scripts must quote correctly.
  pelmo::test::TempDir dir{"pelmo loader"};
  std::string target = (dir.path() / "device one").string();
  std::string log = (dir.path() / "logs" / "dst_foo.log").string();
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(SimLoaderTest, PelmoShProgramsTheIdAreaAndTheDriverReadsItBack) {
  // A new device from pelmo-sim, a folder with a blank in it, and a log folder not yet there.
  const auto made = test::Run({test::SimProgram("pelmo-sim"), "new-device", target, "--chip-id",
                               "A1B2C3D4E5F60708"});
  // SetUp has already made a device at this path with another chip id, so the id expected in the
  // report shows that new-device replaced it.
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);

  const RunResult run = RunPelmo(hex);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string report = ReadFile(log);
  // The word "Error" anywhere in the log marks a failed run, so a good report must not contain it.
  EXPECT_FALSE(Contains(report, "Error")) << report;
  // The 16 bytes of ID lie within one page, hence one page erased.
  for (const char* line : {"File: ", "Device: RSL10", "chip id A1B2C3D4E5F60708", "Pages erased: 1",
                           "Bytes programmed: 16", "Elapsed time: ", "O.K."}) {
    EXPECT_TRUE(Contains(report, line)) << line << " in\n" << report;
  }

  ::setenv("PELMO_SIM_TARGET", target.c_str(), 1);
  // The same device file is now read through the driver library, which shows that loader and
  // driver agree on where the data lies.
  const test::Driver driver;
  ASSERT_NE(driver.handle, nullptr) << ::dlerror();
  ASSERT_TRUE(driver.OpenAndConnect());
  std::uint8_t idArea[2048] = {};
  EXPECT_EQ(driver.ReadMem(0x0015A000, sizeof idArea, idArea), 0);
  driver.Close();
  ::unsetenv("PELMO_SIM_TARGET");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(idArea), 16), "1234567890ABCDEF");
  // Everything after the ID in the page is erased, not left over.
  EXPECT_EQ(std::count(idArea + 16, std::end(idArea), 0xFF), 2048 - 16);
}

TEST_F(SimLoaderTest, ErasesOnlyTouchedPages) {
  // Zeros differ from the 0xFF of erased flash, so they show whether a page was erased.
  const std::vector<std::uint8_t> old(16, 0x00);
  ASSERT_EQ(WriteMemory(target, 0x0015A7F0, old), DeviceError::kNone);  // same page as the ID
  ASSERT_EQ(WriteMemory(target, 0x0015A800, old), DeviceError::kNone);  // the next page

  ASSERT_EQ(RunPelmo(WriteHex("dst_foo.hex", kIdHex)).exitCode, 0) << ReadFile(log);
  // 0x0015A7F0 lies in the page from 0x0015A000 to 0x0015A7FF. The ID does not cover it, but it is
  // erased along with the page; the page at 0x0015A800 keeps its zeros.
  EXPECT_EQ(Read(0x0015A7F0, 16), std::vector<std::uint8_t>(16, 0xFF));
  EXPECT_EQ(Read(0x0015A800, 16), old);
}

TEST_F(SimLoaderTest, ABadFileFailsWithItsReasonAndLeavesTheDeviceAsItWas) {
  ASSERT_EQ(RunPelmo(WriteHex("first.hex", kIdHex)).exitCode, 0);
  // The whole device file is compared, so a change at any address counts. It already holds a good
  // ID, which a page erased too early would destroy.
  const std::string before = ReadFile(target);
  std::string badChecksum = Record(0, 0x0000, {1});
  // Changes the last checksum digit to another valid hex digit, so the record is still well formed
  // and only its sum is wrong.
  badChecksum.back() = badChecksum.back() == '0' ? '1' : '0';
  // Each file first puts good data into the ID page and page 0, then goes wrong.
  const std::string good0 = Record(4, 0, {0x00, 0x15});
  const std::string good1 = Record(0, 0xA000, {9, 9, 9, 9});
  const std::string good2 = Record(4, 0, {0x00, 0x10});
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"bad checksum", HexFile({good0, good1, good2, badChecksum, kEndRecord}), "Error: bad checksum in line 4"},
      {"bad record", HexFile({good0, good1, good2, Record(7, 0, {}), kEndRecord}), "Error: bad record in line 4"},
      {"truncated", HexFile({good0, good1, good2}), "Error: bad record: no end-of-file record"},
      {"outside flash", HexFile({good0, good1, Record(4, 0, {0x00, 0x16}), Record(0, 0, {1}), kEndRecord}),
       "Error: address outside flash in line 4"},
      {"NVR", HexFile({good0, good1, Record(4, 0, {0x00, 0x08}), Record(0, 0x1A20, {1}), kEndRecord}),
       "Error: address outside flash in line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunPelmo(WriteHex("bad.hex", c.text));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(Contains(ReadFile(log), c.reason)) << ReadFile(log);
    // Fails if anything was erased or written before the file had been checked to its end.
    EXPECT_EQ(ReadFile(target), before);
  }
  const RunResult missing = RunPelmo((dir.path() / "missing.hex").string());
  EXPECT_NE(missing.exitCode, 0);
  // The log still holds the previous case's report unless this run replaces it, so the reason
  // looked for is one that no case above produces.
  EXPECT_TRUE(Contains(ReadFile(log), "Error: HEX file missing or unreadable")) << ReadFile(log);
}

TEST_F(SimLoaderTest, WithoutADeviceTheReportSaysError) {
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  const std::string notADevice = (dir.path() / "notes.txt").string();
  WriteFile(notADevice, "not a device");
  const struct {
    const char* name;
    std::vector<std::string> settings;
  } cases[] = {
      {"no target set", {}},
      {"target missing", {"PELMO_SIM_TARGET=" + (dir.path() / "missing").string()}},
      {"target not a device", {"PELMO_SIM_TARGET=" + notADevice}},
      {"probe absent", {"PELMO_SIM_TARGET=" + target, "PELMO_SIM_PROBE_ABSENT=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Does not use RunPelmo, which would add the good target to the settings.
    const RunResult run = test::Run({test::StationDir() + "/pelmo.sh", hex, log}, c.settings);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(Contains(ReadFile(log), "Error: no device")) << ReadFile(log);
  }
}

// The report names the HEX file, so a path containing "Error" could make a good run look failed.
// The word must not reach the log from there.
TEST_F(SimLoaderTest, PathsHoldingTheMarkerWordDoNotFailAGoodReport) {
  std::filesystem::create_directory(dir.path() / "Error cases");
  const std::string hex = (dir.path() / "Error cases" / "Error.hex").string();
  WriteFile(hex, kIdHex);
  ASSERT_EQ(RunPelmo(hex).exitCode, 0);
  EXPECT_FALSE(Contains(ReadFile(log), "Error")) << ReadFile(log);
}

TEST_F(SimLoaderTest, FailNextMakesExactlyTheNextRunsFail) {
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  const auto set = test::Run({test::SimProgram("pelmo-sim"), "fail-next", target, "2"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  // Taken after the fault was set and compared after it was used, so the counters must be kept
  // outside the device file.
  const std::string before = ReadFile(target);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_NE(RunPelmo(hex).exitCode, 0);
    EXPECT_TRUE(Contains(ReadFile(log), "Error")) << ReadFile(log);
    // A failing run must not touch the device, or the retry would start from another state.
    EXPECT_EQ(ReadFile(target), before);
  }
  // Two runs used up both counts, so the third succeeds with nothing to reset.
  EXPECT_EQ(ReadFaultCounter(target, Fault::kFail), 0u);
  EXPECT_EQ(RunPelmo(hex).exitCode, 0);
  EXPECT_FALSE(Contains(ReadFile(log), "Error")) << ReadFile(log);
}

TEST_F(SimLoaderTest, CrashAndEmptyLogKnobs) {
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  const std::string before = ReadFile(target);

  const RunResult crash = RunPelmo(hex, {"PELMO_SIM_LOADER_CRASH=1"});
  // The process died from a signal and did not exit. The logs folder is already there, but no log
  // was written.
  EXPECT_NE(crash.signal, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
  EXPECT_FALSE(std::filesystem::exists(log));

  const RunResult empty = RunPelmo(hex, {"PELMO_SIM_LOADER_EMPTY_LOG=1"});
  // Exit code 0 with an empty log: a caller that looks only at the code would take this for
  // success, though the device is unchanged.
  EXPECT_EQ(empty.exitCode, 0);
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_EQ(ReadFile(target), before);
}

TEST_F(SimLoaderTest, HangingLoaderEndsWithItsProcessGroup) {
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  // The new group has the number of its first process, so pid can later serve as the group to
  // kill, including whatever the script has started.
  const pid_t pid = test::StartInOwnGroup({test::StationDir() + "/pelmo.sh", hex, log},
                                          {"PELMO_SIM_TARGET=" + target, "PELMO_SIM_LOADER_HANG=1"});
  ASSERT_GT(pid, 0);
  // Once it has written the line before its hang, it must still be running.
  ASSERT_TRUE(pelmo::test::WaitUntil([&] { return Contains(ReadFile(log), "Connecting"); }, std::chrono::seconds(5)))
      << ReadFile(log);
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the loader ended instead of hanging";
  EXPECT_FALSE(Contains(ReadFile(log), "Error")) << ReadFile(log);

  // The negative pid addresses the whole group. Killing only the script would leave the hanging
  // loader running.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Signal 0 delivers nothing and only asks whether the group still has a process; -1 is the
  // expected answer once it is gone.
  EXPECT_EQ(::kill(-pid, 0), -1) << "a process of the group outlived the kill";
}

TEST_F(SimLoaderTest, SpeedKnobPacesProgrammingAndRejectsNonsense) {
  // One page of 2 KiB at 20 KiB/s takes at least 0.1 s.
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  // The image has 16 bytes, but the pace is counted by page: 2 KiB / 20 KiB/s = 0.1 s.
  ASSERT_EQ(RunPelmo(hex, {"PELMO_SIM_LOADER_SPEED_KIBS=20"}).exitCode, 0);
  const std::string report = ReadFile(log);
  const std::size_t at = report.find("Elapsed time: ");
  ASSERT_NE(at, std::string::npos) << report;
  // "Elapsed time: " is 14 characters long, and stod stops reading after the number.
  EXPECT_GE(std::stod(report.substr(at + 14)), 0.1) << report;

  // A word, zero and a negative speed are refused with an error naming the setting, not replaced
  // by a default.
  for (const char* bad : {"fast", "0", "-5"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(RunPelmo(hex, {std::string("PELMO_SIM_LOADER_SPEED_KIBS=") + bad}).exitCode, 0);
    EXPECT_TRUE(Contains(ReadFile(log), "Error: PELMO_SIM_LOADER_SPEED_KIBS")) << ReadFile(log);
  }
}

TEST(PelmoJlinkScriptTest, AddsTheMarkerWhenTheToolFailsOrNeverSaysOk) {
  pelmo::test::TempDir dir{"pelmo jlink"};
  const std::string hex = (dir.path() / "my image.hex").string();
  WriteFile(hex, kIdHex);
  const std::string tool = (dir.path() / "fake-tool").string();
  const std::string log = (dir.path() / "logs" / "my image.log").string();
  const std::string args = (dir.path() / "args").string();
  // The third case is the one an exit code cannot show: the tool ends with 0 but never reports
  // O.K., and the script has to add the marker itself.
  const struct {
    const char* name;
    std::string script;  // body of the stand-in for the vendor tool
    bool fails;
    const char* reason;
  } cases[] = {
      {"good run", "echo O.K.; exit 0", false, ""},
      {"non-zero exit", "echo 'Writing failed.'; exit 1", true, "exit code 1"},
      {"no O.K.", "echo 'Cannot connect to target.'; exit 0", true, "did not report O.K."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in keeps its arguments, shows its command file and the end of the file it was
    // given, then acts out the case.
    WriteFile(tool, "#!/bin/sh\necho \"$*\" > '" + args + "'\nwhile [ $# -gt 1 ]; do [ \"$1\" = "
                    "-CommandFile ] && cat \"$2\" && tail -c 20 \"$(sed -n 's/^loadfile //p' \"$2\")\"; "
                    "shift; done\n" + c.script + "\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const RunResult run = test::Run({test::StationDir() + "/pelmo-jlink.sh", hex, log},
                                    {"PELMO_JLINK_EXE=" + tool});
    const std::string report = ReadFile(log);
    EXPECT_EQ(run.exitCode != 0, c.fails);
    EXPECT_EQ(Contains(report, "Error"), c.fails) << report;
    EXPECT_TRUE(Contains(report, c.reason)) << report;
    // The arguments are matched up to -CommandFile only, since the path of the command file is not
    // fixed.
    EXPECT_TRUE(Contains(ReadFile(args), "-NoGui 1 -ExitOnError 1 -AutoConnect 1 -Device RSL10 -If SWD "
                                         "-Speed 4000 -CommandFile "));
    EXPECT_TRUE(Contains(report, "r\nh\nloadfile ")) << report;
    EXPECT_TRUE(Contains(report, "\nr\ng\nexit\n")) << report;
    EXPECT_TRUE(Contains(report, kIdHex.substr(kIdHex.size() - 20))) << "the tool got the HEX file";
  }
  // A tool that cannot be started must leave the marker in the log as well.
  const RunResult noTool = test::Run({test::StationDir() + "/pelmo-jlink.sh", hex, log},
                                     {"PELMO_JLINK_EXE=" + (dir.path() / "none").string()});
  EXPECT_NE(noTool.exitCode, 0);
  EXPECT_TRUE(Contains(ReadFile(log), "Error")) << ReadFile(log);
}

// Loader faults that end the run by themselves. The image touches three pages, each of which
// holds zeros before: "about half" is then the first page written, the second erased only.
TEST_F(SimLoaderTest, PerDeviceFaultsActOutTheirRunThenTheNextRunIsGood) {
  // Three page starts, 0x800 apart, so each data record touches a page of its own.
  const std::uint32_t pages[] = {0x00100000, 0x00100800, 0x00101000};
  // Three patterns for the three states of a page: untouched, erased and programmed.
  const std::vector<std::uint8_t> zeros(16, 0x00), erased(16, 0xFF), data(16, 0xAB);
  const std::string hex = WriteHex("three.hex", HexFile({Record(4, 0, {0x00, 0x10}),
                                                         Record(0, 0x0000, data), Record(0, 0x0800, data),
                                                         Record(0, 0x1000, data), kEndRecord}));
  // kGoodLooking means a log that has content and no "Error", whatever really happened to the
  // device.
  enum Log { kNoLog, kEmpty, kGoodLooking, kError };
  using Pages = std::vector<std::vector<std::uint8_t>>;
  // Each row gives the result of the faulty run. exit-nonzero differs from a good run in its
  // report only by the exit code, and die-halfway shows only in the signal and in the device,
  // where one page is written and the next one just erased.
  const struct {
    const char* kind;
    int exitCode;  // -1: killed by SIGKILL
    Log log;
    Pages after;
  } cases[] = {
      {"fail", 1, kError, {zeros, zeros, zeros}},
      {"probe-absent", 1, kError, {zeros, zeros, zeros}},
      {"exit-nonzero", 1, kGoodLooking, {zeros, zeros, zeros}},
      {"empty-log", 0, kEmpty, {zeros, zeros, zeros}},
      {"crash", -1, kNoLog, {zeros, zeros, zeros}},
      {"die-halfway", -1, kGoodLooking, {data, erased, zeros}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The good run at the end of each case leaves data in the pages, so they are set back to
    // zeros.
    for (const std::uint32_t page : pages) ASSERT_EQ(WriteMemory(target, page, zeros), DeviceError::kNone);
    // Without this the previous case's log would hide that a crash writes none.
    std::filesystem::remove(log);
    SetFault(target, c.kind, 1);

    const RunResult run = RunPelmo(hex);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // A run killed by SIGKILL has the exit code -1 here, so the signal is expected exactly in
    // those cases.
    EXPECT_EQ(run.signal, c.exitCode < 0 ? SIGKILL : 0);
    const std::string report = ReadFile(log);
    EXPECT_EQ(std::filesystem::exists(log), c.log != kNoLog);
    EXPECT_EQ(report.empty(), c.log == kNoLog || c.log == kEmpty) << report;
    EXPECT_EQ(Contains(report, "Error"), c.log == kError) << report;
    // The converted string makes this compare text; two plain character pointers would compare
    // addresses.
    if (c.kind == std::string("exit-nonzero")) {
      EXPECT_TRUE(Contains(report, "O.K.")) << report;
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Read(pages[i], 16), c.after[i]) << "page " << i;

    // Turns the name used on the command line into the counter's key, so a name the library does
    // not know fails the test.
    const auto fault = FaultByName(c.kind);
    ASSERT_TRUE(fault);
    EXPECT_EQ(ReadFaultCounter(target, *fault), 0u);
    // Same file and same device: the fault was for one run, and this one must program all three
    // pages, even after a half-finished one.
    EXPECT_EQ(RunPelmo(hex).exitCode, 0) << ReadFile(log);
    for (const std::uint32_t page : pages) EXPECT_EQ(Read(page, 16), data);
  }
}

TEST_F(SimLoaderTest, HangFaultHangsOneRunOnly) {
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  SetFault(target, "hang", 1);
  // Started without waiting, because a plain Run would not return from a loader that hangs.
  const pid_t pid = StartPelmo(hex);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(pelmo::test::WaitUntil([&] { return Contains(ReadFile(log), "Connecting"); }, std::chrono::seconds(5)))
      << ReadFile(log);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the loader ended instead of hanging";
  EXPECT_FALSE(Contains(ReadFile(log), "Error")) << ReadFile(log);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  // The count was taken when the run began to hang and not at its end, since the run was killed.
  // That is why the next one is good.
  EXPECT_EQ(ReadFaultCounter(target, Fault::kHang), 0u);
  EXPECT_EQ(RunPelmo(hex).exitCode, 0) << ReadFile(log);
}

/// Loaders that leave a process behind in their group. Orphans of the group come back to this
/// test process, so that it can wait for them and leave nothing running.
class SimLoaderGroupTest : public SimLoaderTest {
 protected:
  void SetUp() override {
    SimLoaderTest::SetUp();
    // An orphan normally goes to the init process, and waitpid here would then report no child
    // although one still runs. As subreaper, this process inherits it. The setting lasts for the
    // rest of the process.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  /// Waits (bounded) until no process of the group is left; false when one still runs.
  static bool GroupEnds(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // A negative argument waits for any child in that group. A positive result means one was
      // collected and the loop looks again at once; 0 means some still run; ECHILD means none is
      // left.
      const pid_t reaped = ::waitpid(-group, &status, WNOHANG);
      if (reaped < 0 && errno == ECHILD) return true;
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// Waits for the batch process itself; its exit code, or -1.
  static int ExitCodeOf(pid_t pid) {
    int status = 0;
    // A process killed by a signal also gives -1, because it has no exit code.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST_F(SimLoaderGroupTest, LeaveChildExitsWellButItsGroupLivesOn) {
  SetFault(target, "leave-child", 1);
  const pid_t pid = StartPelmo(WriteHex("dst_foo.hex", kIdHex));
  ASSERT_GT(pid, 0);
  // This also collects the batch process itself, so whatever GroupEnds finds afterwards is the
  // child left behind.
  EXPECT_EQ(ExitCodeOf(pid), 0);
  const std::string report = ReadFile(log);
  EXPECT_TRUE(Contains(report, "O.K.")) << report;
  EXPECT_FALSE(Contains(report, "Error")) << report;
  EXPECT_EQ(Read(0x0015A000, 4), (std::vector<std::uint8_t>{'1', '2', '3', '4'}));
  // Here the wait is meant to run out: after 300 ms the child must still be alive, although report
  // and device look finished.
  EXPECT_FALSE(GroupEnds(pid, std::chrono::milliseconds(300))) << "no child was left behind";
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // Collects the killed child, so the test leaves no process behind.
  EXPECT_TRUE(GroupEnds(pid, std::chrono::seconds(5)));
}

TEST_F(SimLoaderGroupTest, BackgroundExitsAtOnceAndItsChildProgramsLater) {
  SetFault(target, "background", 1);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = StartPelmo(WriteHex("dst_foo.hex", kIdHex));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitCodeOf(pid), 0);
  // On a slow machine the child may already have programmed the device by now. The check that it
  // has not is therefore made only if the parent was done within 250 ms of the start.
  const bool early = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(250);
  const std::string report = ReadFile(log);
  // The report claims O.K. before anything has been programmed, so only the state of the group
  // tells a caller that work is still going on.
  EXPECT_TRUE(Contains(report, "O.K.")) << report;
  EXPECT_FALSE(Contains(report, "Error")) << report;
  if (early) {
    EXPECT_EQ(Read(0x0015A000, 4), std::vector<std::uint8_t>(4, 0xFF)) << "programmed too soon";
  }

  // The device may be read only after the child has ended; before that the result depends on
  // timing.
  EXPECT_TRUE(GroupEnds(pid, std::chrono::seconds(5)));
  EXPECT_EQ(Read(0x0015A000, 4), (std::vector<std::uint8_t>{'1', '2', '3', '4'}));
  EXPECT_EQ(ReadFile(log), report) << "the child writes nothing more";
}

TEST_F(SimLoaderTest, ProbeSerialChoosesTheDeviceAndFaultsStayWithTheirDevice) {
  const std::string lane2 = (dir.path() / "lane 2").string();
  ASSERT_EQ(CreateDevice(lane2, {9, 9, 9, 9, 9, 9, 9, 9}), DeviceError::kNone);
  const std::string hex = WriteHex("dst_foo.hex", kIdHex);
  const std::string probes = "PELMO_SIM_PROBES=4242=" + lane2;
  // Tells the two states apart by the first byte of the ID page: '1' comes from kIdHex, and a new
  // device has 0xFF there.
  const auto idArea = [](const std::string& device) {
    std::vector<std::uint8_t> bytes(4);
    EXPECT_EQ(ReadMemory(device, 0x0015A000, bytes), DeviceError::kNone);
    return bytes[0] == '1' ? "programmed" : "erased";
  };
  // Each row names the state of both devices, so a run that programs the wrong one fails even if
  // it reports O.K. In the three error rows neither device may change, which rules out falling
  // back to the default probe.
  const struct {
    const char* name;
    std::vector<std::string> serial;  // the third argument, if any
    std::vector<std::string> settings;
    const char* error;                // nullptr: the run succeeds
    const char* defaultDevice;
    const char* lane2Device;
  } cases[] = {
      {"two arguments: the default probe", {}, {probes}, nullptr, "programmed", "erased"},
      {"the listed probe", {"4242"}, {probes}, nullptr, "erased", "programmed"},
      {"the default probe by its serial", {"58000001"}, {probes}, nullptr, "programmed", "erased"},
      {"an unknown serial", {"4243"}, {probes}, "Error: no device: no probe with serial number 4243",
       "erased", "erased"},
      {"not a serial", {"42a"}, {probes}, "Error: no device: probe serial number \"42a\"", "erased", "erased"},
      {"a malformed list", {"4242"}, {"PELMO_SIM_PROBES=4242"}, "Error: no device: PELMO_SIM_PROBES: ",
       "erased", "erased"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both devices are made anew for each case, so an ID from the case before cannot pass for this
    // one's.
    ASSERT_EQ(CreateDevice(target, {1, 2, 3, 4, 5, 6, 7, 8}), DeviceError::kNone);
    ASSERT_EQ(CreateDevice(lane2, {9, 9, 9, 9, 9, 9, 9, 9}), DeviceError::kNone);
    std::vector<std::string> argv = {test::StationDir() + "/pelmo.sh", hex, log};
    // An empty list adds no argument at all, which is the two-argument call.
    argv.insert(argv.end(), c.serial.begin(), c.serial.end());
    std::vector<std::string> settings = c.settings;
    settings.push_back("PELMO_SIM_TARGET=" + target);
    const RunResult run = test::Run(argv, settings);
    EXPECT_EQ(run.exitCode == 0, c.error == nullptr) << run.err;
    EXPECT_TRUE(Contains(ReadFile(log), c.error ? c.error : "O.K.")) << ReadFile(log);
    // The lambda returns character pointers, so the texts are compared and not the addresses.
    EXPECT_STREQ(idArea(target), c.defaultDevice);
    EXPECT_STREQ(idArea(lane2), c.lane2Device);
  }

  // Armed on lane 2 only. The run on the default probe succeeds and leaves the count at 1; the run
  // on probe 4242 fails and takes it.
  SetFault(lane2, "fail", 1);
  const std::vector<std::string> both = {probes, "PELMO_SIM_TARGET=" + target};
  EXPECT_EQ(test::Run({test::StationDir() + "/pelmo.sh", hex, log, "58000001"}, both).exitCode, 0);
  EXPECT_EQ(ReadFaultCounter(lane2, Fault::kFail), 1u);
  EXPECT_NE(test::Run({test::StationDir() + "/pelmo.sh", hex, log, "4242"}, both).exitCode, 0);
  EXPECT_EQ(ReadFaultCounter(lane2, Fault::kFail), 0u);
  EXPECT_NE(test::Run({test::StationDir() + "/pelmo.sh", hex, log, "4242", "extra"}, both).exitCode, 0)
      << "four arguments are a usage error";
}

TEST(PelmoJlinkScriptTest, HandsTheProbeSerialToTheToolAsUsb) {
  pelmo::test::TempDir dir{"pelmo jlink"};
  const std::string hex = (dir.path() / "image.hex").string();
  WriteFile(hex, kIdHex);
  const std::string tool = (dir.path() / "fake-tool").string();
  const std::string log = (dir.path() / "logs" / "image.log").string();
  const std::string args = (dir.path() / "args").string();
  WriteFile(tool, "#!/bin/sh\necho \"$*\" > '" + args + "'\necho O.K.\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // A serial may hold digits only, up to 4294967295. The empty string is an argument that was
  // given but is not valid, unlike the first row, where there is none. "42 -NoGui" would otherwise
  // become an option of its own on the tool's command line.
  const struct {
    std::vector<std::string> serial;  // the third argument, if any
    bool fails;
    const char* toolArgs;             // how the tool's arguments start; nullptr: not run
  } cases[] = {
      {{}, false, "-NoGui 1 "},
      {{"4242"}, false, "-USB 4242 -NoGui 1 "},
      {{"4294967295"}, false, "-USB 4294967295 -NoGui 1 "},
      {{""}, true, nullptr},
      {{"42 -NoGui"}, true, nullptr},
      {{"-1"}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial.empty() ? "no serial" : "serial \"" + c.serial[0] + "\"");
    // Whether this file exists tells if the tool ran, so the one from the previous case has to go
    // first.
    std::filesystem::remove(args);
    std::vector<std::string> argv = {test::StationDir() + "/pelmo-jlink.sh", hex, log};
    argv.insert(argv.end(), c.serial.begin(), c.serial.end());
    const RunResult run = test::Run(argv, {"PELMO_JLINK_EXE=" + tool});
    EXPECT_EQ(run.exitCode != 0, c.fails) << run.err;
    EXPECT_EQ(Contains(ReadFile(log), "Error"), c.fails) << ReadFile(log);
    if (c.toolArgs) {
      // rfind with start 0 can match only at the beginning, so this tests how the text starts: the
      // serial has to come before the other options.
      EXPECT_EQ(ReadFile(args).rfind(c.toolArgs, 0), 0u) << ReadFile(args);
    } else {
      EXPECT_FALSE(std::filesystem::exists(args)) << "the tool ran";
    }
  }
}

}  // namespace
}  // namespace pelmo::sim
