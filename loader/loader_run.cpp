#include "loader/loader_run.h"

#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "platform/trace.h"

namespace pelmo::loader {
namespace {

constexpr const char* kStartLine = "烧录:";
constexpr const char* kFailedLine = "烧录失败";
constexpr const char* kTimedOutLine = "超时,烧录未成功";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A log left by an earlier attempt must not judge this one: the log goes before the loader
// starts, and its folder is made when missing. False when an old log cannot be removed.
bool PrepareLogPath(const std::string& logPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path log(logPath);
  fs::create_directories(log.parent_path(), ec);
  if (ec) platform::Trace("cannot create " + log.parent_path().string() + ": " + ec.message() + "\n");
  if (!fs::remove(log, ec) && ec) {
    platform::Trace("cannot remove old loader log " + logPath + ": " + ec.message() + "\n");
    return false;
  }
  return true;
}

}  // namespace

std::string LoaderLogPath(const std::string& exeDir, const std::string& hexName) {
  return exeDir + "logs/" + ReplaceAll(hexName, ".hex", ".log");
}

bool BurnHexFile(const std::string& exeDir, const std::string& hexName, station::StationUi& ui,
                 std::chrono::milliseconds timeout) {
  const std::string hexPath = exeDir + hexName;
  const std::string logPath = LoaderLogPath(exeDir, hexName);
  const std::string batchPath = exeDir + kBatchFileName;

  ui.AppendLog(kStartLine + hexName + "...");
  if (!PrepareLogPath(logPath)) {
    ui.AppendLog(kFailedLine);
    return false;
  }

  // Two arguments, never one command text: a folder with a blank stays one path.
  const platform::ProcessResult run = platform::RunProcess(batchPath, {hexPath, logPath}, timeout);
  switch (run.outcome) {
    case platform::ProcessOutcome::NotStarted:
      ui.AppendLog(kFailedLine);
      return false;
    case platform::ProcessOutcome::TimedOut:
      platform::Trace(batchPath + " still running after " + std::to_string(timeout.count()) +
                      " ms: its process group was ended\n");
      ui.AppendLog(kTimedOutLine);
      return false;
    case platform::ProcessOutcome::Exited:
      break;
  }

  const bool passed = CheckLoaderLog(logPath);
  if (!passed) ui.AppendLog(kFailedLine);
  return passed;
}

}  // namespace pelmo::loader
