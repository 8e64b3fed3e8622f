#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelmo::platform {

bool RunCallingThreadBelowProcess(int niceness) {
  if (niceness <= 0) return true;
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread ID reads or
  // changes only that thread, and the process ID names the main thread. Relative to the main
  // thread, so that a lowered thread that lowers another does not add the two.
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) return false;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), std::min(19, base + niceness)) == 0;
}

}  // namespace pelmo::platform
