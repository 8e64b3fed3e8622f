#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "loader/loader_run.h"

namespace pelmo::loader {
namespace {

// The largest log the judgement reads; a loader that writes more is broken anyway.
constexpr std::size_t kMaxLogBytes = 16u << 20;

// The whole log, or why it is not read: only a regular file of at most kMaxLogBytes is. Opened
// without following a link and without waiting, so a FIFO or a device left in its place cannot
// hold the station. Plain POSIX reads: stream iterators throw on read errors.
struct LogBytes {
  std::optional<std::string> bytes;
  AttemptResult problem = AttemptResult::LogMissing;  ///< LogMissing or LogInvalid without bytes
  std::string why;
};

LogBytes ReadLog(const std::string& path) {
  LogBytes out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    out.problem = AttemptResult::LogInvalid;
    out.why = errno == ELOOP ? "is a symbolic link" : std::string("cannot be read: ") + std::strerror(errno);
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  out.problem = AttemptResult::LogInvalid;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.why = "is not a regular file";
    return out;
  }
  const std::string tooLarge = "is larger than " + std::to_string(kMaxLogBytes) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes) {
    out.why = tooLarge;
    return out;
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out.why = std::string("cannot be read: ") + std::strerror(errno);
      return out;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() > kMaxLogBytes) {
      out.why = tooLarge;
      return out;
    }
  }
  out.bytes = std::move(bytes);
  return out;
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
  LogBytes log = ReadLog(logPath);
  if (!log.bytes) return {log.problem, {}, std::move(log.why)};
  return JudgeLoaderLog(*log.bytes);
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
    case AttemptResult::LogInvalid: return "log-invalid";
  }
  return "unknown";
}

}  // namespace pelmo::loader
