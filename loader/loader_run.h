#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::loader {

/// How one flash loader attempt ended.
enum class AttemptResult {
  Passed,       ///< exited by itself with status 0, nothing left running, and its log passes
  NotStarted,   ///< the batch file could not be started, or its log could not be prepared
  TimedOut,     ///< still running at the limit: its process group was killed and reaped
  Interrupted,  ///< the station was told to end: the process group was killed and reaped
  ExitStatus,   ///< exited non-zero or was killed by a signal
  LeftRunning,  ///< exited but left processes in its group (killed and reaped)
  LogMissing,   ///< no log to read
  LogEmpty,     ///< the log holds no line
  LogError,     ///< the log says "Error"
  LogInvalid,   ///< the log is not a regular file (a FIFO, a device, a folder, a link) or is too large
};

/// One attempt to run: the batch file, its arguments and its limits.
struct LoaderJob {
  std::string batchPath;                ///< the batch file, run as it is (not searched)
  std::string hexPath;                  ///< first argument
  std::string logPath;                  ///< second argument; removed before the run
  std::vector<std::string> extraArgs;   ///< further arguments, after the two
  std::vector<std::string> environment; ///< NAME=VALUE set for the batch file over the station's own
  std::vector<std::string> withheld;    ///< NAMEs of the station's environment the batch file never gets
  std::chrono::milliseconds timeout{30000};
  int interruptFd = -1;                 ///< readable: end the run at once; -1: none
  int niceness = 0;                     ///< the batch file's nice value above the station's (loader.nice)
};

/// The end of one attempt.
struct LoaderRun {
  AttemptResult result = AttemptResult::NotStarted;
  std::chrono::milliseconds elapsed{0};  ///< how long the batch file ran
  int waitStatus = 0;                    ///< its waitpid status, when it ran
  int startError = 0;                    ///< errno of a failed start
  std::string errorLine;                 ///< the log's first line holding "Error", if any
  std::string reason;                    ///< a sentence for people; empty when passed
  [[nodiscard]] bool passed() const { return result == AttemptResult::Passed; }
};

/// The loader log of a HEX file in `logDir` (ending with "/"): the name with every ".hex"
/// turned into ".log" (case-sensitive).
[[nodiscard]] std::string LoaderLogPath(const std::string& logDir, const std::string& hexName);

/// One flash attempt: runs the batch file with the HEX path and the log path as its first two
/// arguments, waits at most the job's limit (then ends the loader's whole process group), and
/// judges how it ended and what its log says.
[[nodiscard]] LoaderRun RunLoader(const LoaderJob& job);

/// What a loader log says.
struct LogVerdict {
  AttemptResult result = AttemptResult::LogMissing;  ///< Passed, LogEmpty, LogError, or why not read
  std::string errorLine;                             ///< first line holding "Error"
  std::string problem;                               ///< why the log was not read (LogInvalid)
};

/// Judges the bytes of a loader log: no line fails, a line with "Error" (case-sensitive) fails.
[[nodiscard]] LogVerdict JudgeLoaderLog(std::string_view bytes);

/// Reads and judges a loader log: LogMissing when there is none, LogInvalid when it is no regular
/// file or too large to be a log.
[[nodiscard]] LogVerdict JudgeLoaderLogFile(const std::string& logPath);

/// True when the loader log can be read, has at least one line and never says "Error".
[[nodiscard]] bool CheckLoaderLog(const std::string& logPath);

/// A fixed word for an attempt result ("passed", "timed-out", "log-error", ...).
[[nodiscard]] const char* AttemptResultCode(AttemptResult result);

}  // namespace pelmo::loader
