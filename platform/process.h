#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelmo::platform {

/// How a process run ended.
enum class ProcessOutcome {
  NotStarted,  ///< the program could not be started (missing, not executable, ...)
  Exited,      ///< the program ended within the limit and was reaped
  TimedOut,    ///< the limit passed (or the wait failed): its process group was killed and reaped
};

/// The end of one process run.
struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::NotStarted;
  int startError = 0;  ///< errno of a failed start (NotStarted)
  int waitStatus = 0;  ///< waitpid status of the program (Exited, TimedOut)
};

/// Starts `program` (a path, not searched) with exactly `args` as its arguments, in a process
/// group of its own, with the caller's current directory and environment, stdin, stdout and
/// stderr on /dev/null, and waits for it at most `limit`. When the limit passes, the whole
/// process group is killed (SIGKILL) and the program reaped before this returns.
[[nodiscard]] ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

}  // namespace pelmo::platform
