#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelmo::platform {

/// How a process run ended.
enum class ProcessOutcome {
  NotStarted,   ///< the program could not be started (missing, not executable, ...)
  Exited,       ///< the program ended within the limit and was reaped
  TimedOut,     ///< the limit passed (or the wait failed): its process group was killed and reaped
  Interrupted,  ///< the interrupt descriptor turned readable: the group was killed and reaped
};

/// The end of one process run.
struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::NotStarted;
  int startError = 0;         ///< errno of a failed start (NotStarted)
  int waitStatus = 0;         ///< waitpid status of the program (Exited, TimedOut, Interrupted)
  bool leftovers = false;     ///< Exited: processes of its group were still there; they were killed
  std::chrono::milliseconds elapsed{0};  ///< from the start to the end of the run
};

/// How a process is run.
struct RunLimits {
  std::chrono::milliseconds limit{30000};  ///< longest run; then the whole group is killed
  int interruptFd = -1;  ///< when readable (a termination signal came), the run is ended; -1: none
  std::vector<std::string> environment;  ///< NAME=VALUE entries set over the caller's environment
  std::vector<std::string> withheld;     ///< NAMEs of the caller's environment the program never gets
  int niceness = 0;  ///< added to the program's nice value (0-19): a lower CPU priority than the caller's
};

/// Starts `program` (a path, not searched) with exactly `args` as its arguments, in a process
/// group of its own, with the caller's current directory and environment (plus the limits'
/// entries, less the withheld names), stdin, stdout and stderr on /dev/null, and waits for it at most `limits.limit`.
/// When the limit passes or an interrupt comes, the whole process group is killed (SIGKILL) and
/// reaped before this returns;
/// so is anything the program left running in its group when it exited by itself.
/// A guard process started beside it kills the group should this process die meanwhile (even
/// by SIGKILL). Safe to call from several threads at once.
[[nodiscard]] ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                       const RunLimits& limits);

/// A short description of a waitpid status: "exit status 1", "killed by signal 9".
[[nodiscard]] std::string DescribeWaitStatus(int waitStatus);

}  // namespace pelmo::platform
