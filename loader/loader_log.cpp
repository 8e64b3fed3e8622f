#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "loader/loader_run.h"

namespace pelmo::loader {
namespace {

// The largest log the judgement reads; a loader that writes more is broken anyway.
constexpr std::size_t kMaxLogBytes = 16u << 20;

// The whole file; nothing when it cannot be opened or read to its end (a folder, for one).
// Plain stdio: stream iterators throw on read errors.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.append(chunk, got);
    if (bytes.size() > kMaxLogBytes) return std::nullopt;
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

// The judgement reads every line of the log without its line end (LF or CR LF; a last line
// without one counts), each preceded by CR LF; "Error" may not appear in that text.
LogVerdict JudgeLoaderLog(std::string_view bytes) {
  LogVerdict verdict;
  std::string content;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    const bool lastWithoutEnd = end == std::string_view::npos;
    if (lastWithoutEnd) end = bytes.size();
    std::size_t lineEnd = end;
    if (!lastWithoutEnd && lineEnd > begin && bytes[lineEnd - 1] == '\r') --lineEnd;
    const std::string_view line = bytes.substr(begin, lineEnd - begin);
    if (verdict.errorLine.empty() && line.find("Error") != std::string_view::npos) verdict.errorLine = line;
    content += "\r\n";
    content.append(line);
    begin = end + 1;
  }
  if (content.empty()) {
    verdict.result = AttemptResult::LogEmpty;
  } else if (content.find("Error") != std::string::npos) {
    verdict.result = AttemptResult::LogError;
  } else {
    verdict.result = AttemptResult::Passed;
  }
  return verdict;
}

LogVerdict JudgeLoaderLogFile(const std::string& logPath) {
  const std::optional<std::string> bytes = ReadWholeFile(logPath);
  if (!bytes) return {};
  return JudgeLoaderLog(*bytes);
}

bool CheckLoaderLog(const std::string& logPath) {
  return JudgeLoaderLogFile(logPath).result == AttemptResult::Passed;
}

const char* AttemptResultCode(AttemptResult result) {
  switch (result) {
    case AttemptResult::Passed: return "passed";
    case AttemptResult::NotStarted: return "not-started";
    case AttemptResult::TimedOut: return "timed-out";
    case AttemptResult::Interrupted: return "interrupted";
    case AttemptResult::ExitStatus: return "exit-status";
    case AttemptResult::LeftRunning: return "left-running";
    case AttemptResult::LogMissing: return "log-missing";
    case AttemptResult::LogEmpty: return "log-empty";
    case AttemptResult::LogError: return "log-error";
  }
  return "unknown";
}

}  // namespace pelmo::loader
