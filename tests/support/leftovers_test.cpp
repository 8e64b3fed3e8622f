// A test program killed as ctest kills one at its time-out (SIGKILL, no destructor runs) leaves
// neither its temporary folder nor a program it started, even one gone to a session of its own.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/background_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

// Whether a process runs (a zombie does not).
bool Runs(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(KilledTestProgram, LeavesNoTemporaryFolderAndNoProgram) {
  BackgroundProgram probe({PELMO_LEFTOVER_PROBE});
  std::istringstream line(probe.FirstLine());
  std::string folder;
  pid_t server = -1;
  pid_t detached = -1;
  ASSERT_TRUE(line >> folder >> server >> detached) << "the probe said: " << line.str();
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE(Runs(server));
  ASSERT_TRUE(Runs(detached));

  ASSERT_EQ(::kill(probe.pid(), SIGKILL), 0);

  EXPECT_TRUE(WaitUntil([&] { return !Runs(server); }, std::chrono::seconds(10))) << "the trial server runs on";
  EXPECT_TRUE(WaitUntil([&] { return !Runs(detached); }, std::chrono::seconds(10))) << "the detached program runs on";
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(folder); }, std::chrono::seconds(10)))
      << folder << " is left";
  // A failure above must not leave them running.
  if (Runs(server)) ::kill(server, SIGKILL);
  if (Runs(detached)) ::kill(detached, SIGKILL);
}

}  // namespace
}  // namespace pelmo::test
