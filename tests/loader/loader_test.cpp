// The flash loader runner and its log judgement, with small batch files written per test.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loader/loader_run.h"
#include "station/station.h"
#include "station/station_files.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"

namespace pelmo::loader {
namespace {

namespace fs = std::filesystem;
using station::kBatchFileName;
using station::kLogFolder;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using namespace std::chrono_literals;

// Written out here, not taken from the station's code, so a changed wording makes these tests
// fail.
const std::string kFailed = "烧录失败";
const std::string kTimedOut = "超时,烧录未成功";

std::string StartLine(const std::string& hexName) { return "烧录:" + hexName + "..."; }

// A station folder with a batch file of the given body.
class LoaderTest : public ::testing::Test {
 protected:
  // The prefix becomes part of the folder's name, which lets a derived fixture run the same
  // helpers in a path with blanks.
  explicit LoaderTest(const std::string& prefix = "pelmo-loader") : station(prefix) {}

  // Replaces the batch file, so a test can call it again for its next case. In a body, "$1" is the
  // HEX path and "$2" the log path.
  void WriteBatch(const std::string& body) {
    const fs::path batch = station.path() / kBatchFileName;
    WriteFile(batch, "#!/bin/sh\n" + body + "\n");
    // The mode becomes 0750. Without the execute bit the attempt would end as NotStarted before a
    // line of the body ran.
    fs::permissions(batch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // Uses the same path function as the code under test; LoaderLogPathTest checks that function
  // against names written out in full.
  std::string LogOf(const std::string& hexName) { return LoaderLogPath(station.dir() + kLogFolder, hexName); }

  // One attempt as the station makes it, with its log lines in `ui`.
  LoaderRun Flash(const std::string& hexName, std::chrono::milliseconds timeout = 10s) {
    // The default limit of 10 s leaves ample time for scripts that end at once; tests of a hanging
    // loader pass a shorter one. Options that only a LoaderJob carries, such as extra arguments,
    // need RunLoader instead.
    station::StationOptions options;
    options.exeDir = station.dir();
    station::RetryPolicy retry;
    retry.loaderTimeout = timeout;
    options.retry = retry;
    station::Station line(options, ui);
    return line.FlashOnce(hexName);
  }

  TempDir station;
  test::RecordingUi ui;
};

// The replacement covers the whole name, not just its ending: "q.hexa.hex" has two matches and
// becomes "q.loga.log". A name without a lower-case ".hex" stays as it is, and its log differs
// from the HEX file by the folder alone.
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
    EXPECT_EQ(LoaderLogPath("/st ation/logs/", c.hexName), std::string("/st ation/logs/") + c.logName) << c.hexName;
  }
}

// The paths are joined as plain text, so the folder must come with its closing slash. The file
// name keeps its blank, with no quoting added.
TEST(LoaderLogPathTest, StationJobNamesItsFolderFiles) {
  const LoaderJob job = station::LoaderJobFor("/st ation/", "my product.hex", 1234ms);
  EXPECT_EQ(job.batchPath, "/st ation/pelmo.sh");
  EXPECT_EQ(job.hexPath, "/st ation/my product.hex");
  EXPECT_EQ(job.logPath, "/st ation/logs/my product.log");
  EXPECT_TRUE(job.extraArgs.empty());
  EXPECT_EQ(job.timeout, 1234ms);
}

// The first line holding "Error" decides and is returned without its line end: of "Error: verify
// failed\r\nError 2\n" the first line comes back, without the \r. No success text is required, so
// a log of blank lines passes, while one of zero bytes is LogEmpty.
TEST(CheckLoaderLogTest, JudgesLinesAndTheCaseSensitiveMarker) {
  const struct {
    const char* name;
    std::string bytes;
    AttemptResult verdict;
    std::string errorLine;
  } cases[] = {
      {"report", "Connecting...\r\nO.K.\r\n", AttemptResult::Passed, ""},
      {"last line without line end", "O.K.", AttemptResult::Passed, ""},
      {"zero bytes", "", AttemptResult::LogEmpty, ""},
      {"only blank lines", "\n\r\n\n", AttemptResult::Passed, ""},
      {"Error in a later line", "Downloading\nError: verify failed\r\nError 2\n", AttemptResult::LogError,
       "Error: verify failed"},
      {"Error at the very start", "Error", AttemptResult::LogError, "Error"},
      {"Error inside a word", "noErrors\n", AttemptResult::LogError, "noErrors"},
      {"other cases of the word", "ERROR\nerror\n", AttemptResult::Passed, ""},
      {"marker split over two lines", "Err\nor\n", AttemptResult::Passed, ""},
      {"UTF-8 text around it", "烧录 Error 失败\n", AttemptResult::LogError, "烧录 Error 失败"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogVerdict verdict = JudgeLoaderLog(c.bytes);
    EXPECT_EQ(verdict.result, c.verdict) << AttemptResultCode(verdict.result);
    EXPECT_EQ(verdict.errorLine, c.errorLine);

    // The same bytes must get the same verdict when read from a file, and CheckLoaderLog is true
    // for Passed and false for the other verdicts.
    const fs::path log = dir.path() / "x.log";
    WriteFile(log, c.bytes);
    EXPECT_EQ(JudgeLoaderLogFile(log.string()).result, c.verdict);
    EXPECT_EQ(CheckLoaderLog(log.string()), c.verdict == AttemptResult::Passed);
  }
  // A log that is not there and a path that is no file are told apart, as LogMissing and
  // LogInvalid; the yes-or-no form refuses both.
  EXPECT_EQ(JudgeLoaderLogFile((dir.path() / "missing.log").string()).result, AttemptResult::LogMissing);
  EXPECT_FALSE(CheckLoaderLog((dir.path() / "missing.log").string()));
  EXPECT_EQ(JudgeLoaderLogFile(dir.path().string()).result, AttemptResult::LogInvalid) << "a folder is no log";
  EXPECT_FALSE(CheckLoaderLog(dir.path().string()));
}

// An attempt passes only when the batch file ended by itself with status 0, left nothing
// running, and its log passes; a clean log alone proves nothing.
TEST_F(LoaderTest, AttemptIsJudgedByHowTheLoaderEndedAndWhatItLeft) {
  // The cases also fix which finding wins. A bad exit status comes before the log's verdict, so
  // exit 1 with "Error: no probe" is ExitStatus and still reports that line; a child left running
  // fails an attempt whose log is good. `$$` is the shell's own process id, so `kill -KILL $$`
  // ends the batch file by a signal.
  const struct {
    const char* name;
    std::string body;
    AttemptResult result;
    std::string errorLine;
  } cases[] = {
      {"success", R"(printf 'O.K.\r\n' > "$2")", AttemptResult::Passed, ""},
      {"exits 1 with a clean log", R"(printf 'O.K.\n' > "$2"; exit 1)", AttemptResult::ExitStatus, ""},
      {"exits 3 with a clean log", R"(printf 'O.K.\n' > "$2"; exit 3)", AttemptResult::ExitStatus, ""},
      {"exits 1 and the log says Error", R"(printf 'Error: no probe\n' > "$2"; exit 1)", AttemptResult::ExitStatus,
       "Error: no probe"},
      {"killed after a clean log", R"(printf 'O.K.\n' > "$2"; kill -KILL $$)", AttemptResult::ExitStatus, ""},
      {"leaves a child running", R"(printf 'O.K.\n' > "$2"; sleep 1000 &)", AttemptResult::LeftRunning, ""},
      {"Error in the log", R"(printf 'Writing failed.\nError\n' > "$2")", AttemptResult::LogError, "Error"},
      {"empty log", R"(: > "$2")", AttemptResult::LogEmpty, ""},
      {"log of blank lines", R"(printf '\n\n' > "$2")", AttemptResult::Passed, ""},
      {"ERROR and error only", R"(printf 'ERROR\nerror\n' > "$2")", AttemptResult::Passed, ""},
      {"crash without a log", R"(kill -KILL $$)", AttemptResult::ExitStatus, ""},
      {"no log written", "exit 0", AttemptResult::LogMissing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch(c.body);
    ui.log.clear();
    // The cases share one log path. "no log written" follows cases that did write there, and gets
    // LogMissing because an attempt drops the old log before it starts.
    const LoaderRun run = Flash("dst_foo.hex");
    EXPECT_EQ(run.result, c.result) << AttemptResultCode(run.result) << ": " << run.reason;
    EXPECT_EQ(run.passed(), c.result == AttemptResult::Passed);
    EXPECT_EQ(run.errorLine, c.errorLine);
    // The reason is filled exactly when the attempt did not pass.
    EXPECT_EQ(run.reason.empty(), run.passed()) << run.reason;
    std::vector<std::string> expected{StartLine("dst_foo.hex")};
    if (c.result != AttemptResult::Passed) expected.push_back(kFailed);
    EXPECT_EQ(ui.log, expected);
  }
}

// No batch file has been written yet, so the first attempt has nothing to start; startError then
// holds a nonzero error number.
TEST_F(LoaderTest, MissingOrUnstartableBatchFileFails) {
  const LoaderRun missing = Flash("dst_foo.hex");
  EXPECT_EQ(missing.result, AttemptResult::NotStarted);
  EXPECT_NE(missing.startError, 0);
  EXPECT_NE(missing.reason, "");
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kFailed}));

  ui.log.clear();
  // Written with WriteFile because WriteBatch would set the execute bit. The body would pass if it
  // ran, so handing the file to a shell instead of executing it would show up here as Passed.
  WriteFile(station.path() / kBatchFileName, "#!/bin/sh\nprintf 'O.K.\\n' > \"$2\"\n");  // not executable
  const LoaderRun notExecutable = Flash("dst_foo.hex");
  EXPECT_EQ(notExecutable.result, AttemptResult::NotStarted);
  EXPECT_NE(notExecutable.startError, 0);
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kFailed}));
}

TEST_F(LoaderTest, StaleLogCannotPassAnAttemptThatWroteNothing) {
  // No attempt has run yet in this test, so the log folder has to be made by hand before the old
  // log can be put in it.
  fs::create_directories(station.path() / "logs");
  WriteFile(LogOf("dst_foo.hex"), "O.K.\n");
  WriteBatch("exit 0");
  EXPECT_EQ(Flash("dst_foo.hex").result, AttemptResult::LogMissing);
  // The old log is gone, not just ignored, so nobody can take it for the report of this attempt.
  EXPECT_FALSE(fs::exists(LogOf("dst_foo.hex")));
}

// A log left as something other than a regular file, or one too large to be a log, fails the
// attempt at once with its path; reading it never waits for a writer that never comes.
TEST_F(LoaderTest, LogThatIsNoRegularFileOrTooLargeFailsAtOnce) {
  // The target of the link holds a passing log, so an attempt that followed the link would pass
  // and the case would fail.
  const std::string outside = (station.path() / "outside.log").string();
  WriteFile(outside, "O.K.\n");
  // /dev/zero never comes to an end, and opening a FIFO to read can block until a writer opens it.
  // The 17M file starts with a passing line and holds no "Error", so its size alone fails it.
  const struct {
    const char* name;
    std::string body;
    const char* why;
  } cases[] = {
      {"FIFO", R"(mkfifo "$2")", "is not a regular file"},
      {"folder", R"(mkdir "$2")", "is not a regular file"},
      {"link to a device", R"(ln -s /dev/zero "$2")", "is a symbolic link"},
      {"link to a good log", "ln -s '" + outside + R"(' "$2")", "is a symbolic link"},
      {"over 16 MiB", R"(printf 'O.K.\n' > "$2"; truncate -s 17M "$2")", "is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch(c.body);
    ui.log.clear();
    const LoaderRun run = Flash("dst_foo.hex");
    EXPECT_EQ(run.result, AttemptResult::LogInvalid) << AttemptResultCode(run.result) << ": " << run.reason;
    EXPECT_NE(run.reason.find(LogOf("dst_foo.hex")), std::string::npos) << run.reason;
    EXPECT_NE(run.reason.find(c.why), std::string::npos) << run.reason;
    // An invalid log adds a line with its path between the start and the failure line; the other
    // failures tested here go straight to the failure line.
    EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), "日志文件无效:" + LogOf("dst_foo.hex"),
                                                 kFailed}));
    // Clears the path for the next body, whose `mkdir` or `ln` needs it free. A link is removed
    // itself, not what it points to, so outside.log stays for the later case.
    fs::remove_all(LogOf("dst_foo.hex"));
  }
}

// The batch file and every tool it runs see the station's environment, but none of its secrets.
TEST_F(LoaderTest, BatchFileGetsNoPassword) {
  // Both password values contain "secret", so one search of the dumped environment finds either of
  // them, under whatever name it might appear.
  setenv("PGPASSWORD", "pg-secret", 1);
  setenv("PELMO_PASSWORD", "operator-secret", 1);
  setenv("PELMO_LOADER_TEST_KEPT", "kept", 1);
  WriteBatch(R"(env > "$2")");
  const LoaderRun run = Flash("dst_foo.hex");
  // Unset before the first assertion, because a failed ASSERT leaves the test at once and the
  // variables would stay set for the tests after it.
  unsetenv("PGPASSWORD");
  unsetenv("PELMO_PASSWORD");
  unsetenv("PELMO_LOADER_TEST_KEPT");
  ASSERT_TRUE(run.passed()) << run.reason;
  const std::string env = ReadFile(LogOf("dst_foo.hex"));
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
  EXPECT_NE(env.find("PELMO_LOADER_TEST_KEPT=kept"), std::string::npos);
  // This test does not set the variable itself; the batch file must find it in its environment all
  // the same.
  EXPECT_NE(env.find("PELMO_OPENOCD_INTERFACE=cmsis-dap"), std::string::npos);
}

// The batch file writes what it was given (argument count, the arguments, its directory)
// into the log it was told to write.
class LoaderArgumentsTest : public LoaderTest {
 protected:
  // An unquoted path would fall apart at these blanks and change the argument count the batch file
  // reports.
  LoaderArgumentsTest() : LoaderTest("pelmo loader with blanks") {}
};

TEST_F(LoaderArgumentsTest, TwoArgumentsWhateverTheFolderAndName) {
  WriteBatch(R"sh(printf '%s\n' "$#" "$1" "$2" "$(pwd)" > "$2")sh");
  // The folder must be missing here, since the shell's `>` creates a file but no folder: the first
  // attempt passes only if the log folder was made before the batch file ran.
  ASSERT_FALSE(fs::exists(station.path() / "logs"));
  for (const std::string hexName : {"dst_foo.hex", "A.hex.hex", "my product.hex"}) {
    SCOPED_TRACE(hexName);
    ui.log.clear();
    EXPECT_EQ(Flash(hexName).result, AttemptResult::Passed);
    EXPECT_EQ(ui.log, std::vector<std::string>{StartLine(hexName)});
    const std::string logPath = LogOf(hexName);
    // The lines are the count 2, the HEX path, the log path and the working directory. The last is
    // the directory of the test process, not the station folder, so a batch file cannot rely on
    // relative paths to its own files.
    EXPECT_EQ(ReadFile(logPath),
              "2\n" + station.dir() + hexName + "\n" + logPath + "\n" + fs::current_path().string() + "\n");
  }
  EXPECT_TRUE(fs::exists(station.path() / "logs" / "A.log.log"));
}

TEST_F(LoaderArgumentsTest, ExtraArgumentsFollowTheTwoAsTheyAre) {
  WriteBatch(R"sh(printf '%s\n' "$#" "$@" > "$2")sh");
  LoaderJob job = station::LoaderJobFor(station.dir(), "dst_foo.hex", 10s);
  // One value with a blank, one empty and one the shell would expand. With the two paths they make
  // the count 5, and they must come out as "--speed 4000", an empty line and "*", neither split,
  // dropped nor expanded.
  job.extraArgs = {"--speed 4000", "", "*"};
  const LoaderRun run = RunLoader(job);
  EXPECT_EQ(run.result, AttemptResult::Passed) << run.reason;
  EXPECT_EQ(ReadFile(job.logPath), "5\n" + job.hexPath + "\n" + job.logPath + "\n--speed 4000\n\n*\n");
}

TEST_F(LoaderArgumentsTest, BatchFileAndItsChildrenRunAtTheLowerPriority) {
  // `nice` without arguments prints the nice value it runs at: here a child of the batch file.
  WriteBatch(R"sh(nice > "$2")sh");
  LoaderJob job = station::LoaderJobFor(station.dir(), "dst_foo.hex", 10s);
  // The expected value builds on the priority the test itself runs at, since niceness is added to
  // it and Linux stops at 19: from 0, 7 gives 7; from 15 it gives 19.
  const int own = getpriority(PRIO_PROCESS, 0);
  for (const int niceness : {0, 7}) {
    SCOPED_TRACE(niceness);
    job.niceness = niceness;
    const LoaderRun run = RunLoader(job);
    EXPECT_EQ(run.result, AttemptResult::Passed) << run.reason;
    EXPECT_EQ(ReadFile(job.logPath), std::to_string(std::min(19, own + niceness)) + "\n");
  }
  // The station's own priority stays as it was.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

// True while some process of the group is still running (zombies waiting for their parent
// to reap them run no more).
bool GroupHasLiveProcess(pid_t pgid) {
  // Looks through /proc for the group number, which finds children the test has no process id for.
  // Entries without a readable stat, among them processes that ended during the walk, are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The program's name stands in parentheses and may contain blanks or a parenthesis, so the
    // fields are read from behind the last one. "42 (sleep) S 40 40" gives state S, parent 40 and
    // group 40.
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

// Waits a little for the kernel to deliver a group's SIGKILL; true when none of it runs.
bool GroupGoneSoon(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (GroupHasLiveProcess(pgid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Looked up again because the loop may have ended by its deadline as well as by success.
  const bool gone = !GroupHasLiveProcess(pgid);
  // A negative number addresses the whole group.
  if (!gone) kill(-pgid, SIGKILL);  // leave no hung sleeper behind a failure
  return gone;
}

// Gives 0 when the file is missing or empty. Rule out 0 before using the result, since `kill`
// takes 0 as the caller's own group, and GroupGoneSoon could then end the test run itself.
pid_t ReadPid(const fs::path& pidFile) {
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(LoaderTest, HungLoaderIsEndedWithItsWholeGroup) {
  const fs::path pidFile = station.path() / "pid";
  // The batch file and a child of it both hang; the child would outlive a kill of the batch
  // process alone.
  WriteBatch("echo $$ > '" + pidFile.string() + "'\nsleep 1000 &\nsleep 1000\n");
  // The limit has to be long enough for the shell to start and write its process id, which the
  // checks below need.
  const LoaderRun run = Flash("dst_foo.hex", 500ms);
  EXPECT_EQ(run.result, AttemptResult::TimedOut);
  EXPECT_GE(run.elapsed, 500ms);
  EXPECT_NE(run.reason, "");
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kTimedOut}));

  // The batch file's process id serves as the group id, which holds because the runner starts it
  // as the leader of a group of its own.
  const pid_t pgid = ReadPid(pidFile);
  ASSERT_NE(pgid, 0) << "the batch file did not start within the limit";
  // Signal 0 sends nothing and just asks whether the process exists. An ended process that nobody
  // waited for still exists, so a failing call shows that the runner collected it.
  EXPECT_NE(kill(pgid, 0), 0) << "the batch process was not reaped";
  EXPECT_TRUE(GroupGoneSoon(pgid));
}

TEST_F(LoaderTest, ChildLeftRunningFailsTheAttemptAndIsEnded) {
  const fs::path pidFile = station.path() / "pid";
  WriteBatch("echo $$ > '" + pidFile.string() + "'\nprintf 'O.K.\\n' > \"$2\"\nsleep 1000 &\nexit 0\n");
  const auto started = std::chrono::steady_clock::now();
  const LoaderRun run = Flash("dst_foo.hex", 10s);
  // The 5 s lie well below both the limit of 10 s and the child's sleep, so a runner that waited
  // for either would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the station waited for the child";
  EXPECT_EQ(run.result, AttemptResult::LeftRunning);
  // The batch file itself ended well and its log is good, which leaves the running child as the
  // one ground for the failure.
  EXPECT_TRUE(WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0);
  EXPECT_EQ(ui.log, (std::vector<std::string>{StartLine("dst_foo.hex"), kFailed}));

  const pid_t pgid = ReadPid(pidFile);
  ASSERT_NE(pgid, 0);
  EXPECT_TRUE(GroupGoneSoon(pgid));
}

TEST_F(LoaderTest, InterruptEndsTheRunAtOnce) {
  const fs::path pidFile = station.path() / "pid";
  WriteBatch("echo $$ > '" + pidFile.string() + "'\nsleep 1000 &\nsleep 1000\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The byte is in the pipe before the loader starts, so the descriptor is readable from the
  // outset and the test needs no second thread.
  ASSERT_EQ(write(fds[1], "x", 1), 1);  // the station was told to end
  LoaderJob job = station::LoaderJobFor(station.dir(), "dst_foo.hex", 20s);
  job.interruptFd = fds[0];
  const LoaderRun run = RunLoader(job);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(run.result, AttemptResult::Interrupted);
  // Half the limit of 20 s, so the end cannot have come from the timeout.
  EXPECT_LT(run.elapsed, 10s);
  const pid_t pgid = ReadPid(pidFile);
  // The interrupt may strike before the shell has written its process id. Unlike in the tests
  // above, 0 is therefore a valid outcome and skips the checks on the group.
  if (pgid != 0) {
    EXPECT_NE(kill(pgid, 0), 0) << "the batch process was not reaped";
    EXPECT_TRUE(GroupGoneSoon(pgid));
  }
}

}  // namespace
}  // namespace pelmo::loader
