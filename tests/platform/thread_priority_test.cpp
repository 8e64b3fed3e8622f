#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pelmo::platform {
namespace {

int NiceOf(long tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : -100;
}

// A lane thread lowered, and a thread it starts lowered again (as the loader's spawner is),
// both end at the process's value plus the asked niceness; the main thread keeps its own.
TEST(ThreadPriority, LowersOnlyTheCallingThreadRelativeToTheProcess) {
  const int process = NiceOf(getpid());
  ASSERT_NE(process, -100);
  int lane = -100;
  int spawner = -100;
  std::thread([&] {
    ASSERT_TRUE(RunCallingThreadBelowProcess(5));
    lane = NiceOf(syscall(SYS_gettid));
    std::thread([&] {
      ASSERT_TRUE(RunCallingThreadBelowProcess(5));
      spawner = NiceOf(syscall(SYS_gettid));
    }).join();
  }).join();
  EXPECT_EQ(lane, std::min(19, process + 5));
  EXPECT_EQ(spawner, std::min(19, process + 5));
  EXPECT_EQ(NiceOf(getpid()), process);
  int capped = -100;
  std::thread([&] {
    ASSERT_TRUE(RunCallingThreadBelowProcess(40));
    capped = NiceOf(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(capped, 19);
}

}  // namespace
}  // namespace pelmo::platform
