#include <fstream>
#include <iterator>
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

}  // namespace

bool CheckLoaderLog(const std::string& logPath) {
  std::ifstream in(logPath, std::ios::binary);
  if (!in) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string content = JudgedContent(bytes);
  if (content.empty()) return false;
  return content.find("Error") == std::string::npos;
}

}  // namespace pelmo::loader
