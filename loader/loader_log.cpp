#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "loader/loader_run.h"

namespace pelmo::loader {
namespace {

// What the judgement reads: every line of the log without its line end (LF or CR LF; a last
// line without one counts), each preceded by CR LF.
std::string JudgedContent(const std::string& bytes) {
  std::string content;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    const bool lastWithoutEnd = end == std::string::npos;
    if (lastWithoutEnd) end = bytes.size();
    std::size_t lineEnd = end;
    if (!lastWithoutEnd && lineEnd > begin && bytes[lineEnd - 1] == '\r') --lineEnd;
    content += "\r\n";
    content.append(bytes, begin, lineEnd - begin);
    begin = end + 1;
  }
  return content;
}

// The whole file; empty when it cannot be opened or read to its end (a folder, for one).
// Plain stdio: stream iterators throw on read errors.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

bool CheckLoaderLog(const std::string& logPath) {
  const std::optional<std::string> bytes = ReadWholeFile(logPath);
  if (!bytes) return false;
  const std::string content = JudgedContent(*bytes);
  if (content.empty()) return false;
  return content.find("Error") == std::string::npos;
}

}  // namespace pelmo::loader
