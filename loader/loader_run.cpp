/*
 * Runs one flash attempt and reduces it to a result code and a sentence for people. RunLoader
 * clears the old log, starts the batch file through platform::RunProcess, copies the process
 * figures into the run and passes both to Judged. Judged weighs how the process ended before what
 * the log says, so a good log cannot outvote a bad end. The log path handed to the batch file is
 * the one judged afterwards.
 */
#include "loader/loader_run.h"

#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "platform/trace.h"

namespace pelmo::loader {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at every
// position. "a.hex.hex" becomes "a.log.log".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A log left by an earlier attempt must not judge this one: the log goes before the loader
// starts, and its folder is made when missing. The reason when an old log cannot be removed.
std::string PrepareLogPath(const std::string& logPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path log(logPath);
  fs::create_directories(log.parent_path(), ec);
  // A folder that cannot be made is traced but does not stop the attempt.
  if (ec) platform::Trace("cannot create " + log.parent_path().string() + ": " + ec.message() + "\n");
  // remove also returns false when there was no file, with the error code clear; both conditions
  // together single out a real failure.
  if (!fs::remove(log, ec) && ec) {
    platform::Trace("cannot remove old loader log " + logPath + ": " + ec.message() + "\n");
    return "the old loader log " + logPath + " cannot be removed: " + ec.message();
  }
  return {};
}

// The first three outcomes return before the log is read.
LoaderRun Judged(LoaderRun run, const LoaderJob& job, const platform::ProcessResult& process) {
  const std::string name = job.batchPath;
  switch (process.outcome) {
    case platform::ProcessOutcome::NotStarted:
      run.result = AttemptResult::NotStarted;
      run.reason = name + " could not be started: " + std::strerror(process.startError);
      return run;
    case platform::ProcessOutcome::TimedOut:
      platform::Trace(name + " still running after " + std::to_string(job.timeout.count()) +
                      " ms: its process group was ended\n");
      run.result = AttemptResult::TimedOut;
      run.reason = "the flash loader was still running after " + std::to_string(job.timeout.count()) +
                   " ms and was stopped";
      return run;
    case platform::ProcessOutcome::Interrupted:
      run.result = AttemptResult::Interrupted;
      run.reason = "the flash loader was stopped because the station was told to end";
      return run;
    case platform::ProcessOutcome::Exited:
      break;
  }

  // Read before the exit status is looked at, so errorLine is filled even when the result becomes
  // ExitStatus or LeftRunning.
  const LogVerdict log = JudgeLoaderLogFile(job.logPath);
  run.errorLine = log.errorLine;
  const int status = process.waitStatus;
  // A clean log proves nothing of a loader that died, failed or is still at work.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.result = AttemptResult::ExitStatus;
    run.reason = "the flash loader ended with " + platform::DescribeWaitStatus(status);
  } else if (process.leftovers) {
    run.result = AttemptResult::LeftRunning;
    run.reason = "the flash loader left processes running; they were stopped";
  } else {
    run.result = log.result;
    switch (log.result) {
      case AttemptResult::LogMissing: run.reason = "the flash loader wrote no log " + job.logPath; break;
      case AttemptResult::LogEmpty: run.reason = "the flash loader's log is empty"; break;
      case AttemptResult::LogError: run.reason = "the flash loader's log says: " + log.errorLine; break;
      // The problem text is the tail of a sentence, such as "is a symbolic link", and so follows
      // the path.
      case AttemptResult::LogInvalid: run.reason = "the flash loader's log " + job.logPath + " " + log.problem; break;
      // Passed lands here and keeps the reason empty.
      default: break;
    }
  }
  if (!run.passed()) platform::Trace(name + ": " + run.reason + "\n");
  return run;
}

}  // namespace

// The two parts are joined as they stand: "/logs/" and "a.hex" give "/logs/a.log", while "A.HEX"
// keeps its ending.
std::string LoaderLogPath(const std::string& logDir, const std::string& hexName) {
  return logDir + ReplaceAll(hexName, ".hex", ".log");
}

LoaderRun RunLoader(const LoaderJob& job) {
  LoaderRun run;
  if (std::string why = PrepareLogPath(job.logPath); !why.empty()) {
    // startError stays 0 here, because no start was tried.
    run.result = AttemptResult::NotStarted;
    run.reason = std::move(why);
    return run;
  }

  // Separate arguments, never one command text: a folder with a blank stays one path.
  std::vector<std::string> args{job.hexPath, job.logPath};
  args.insert(args.end(), job.extraArgs.begin(), job.extraArgs.end());
  const platform::ProcessResult process =
      platform::RunProcess(job.batchPath, args, {job.timeout, job.interruptFd, job.environment, job.withheld, job.niceness});
  // Copied before judging, so the early returns of Judged carry these figures too.
  run.elapsed = process.elapsed;
  run.waitStatus = process.waitStatus;
  run.startError = process.startError;
  return Judged(std::move(run), job, process);
}

}  // namespace pelmo::loader
