#include "params/text_lines.h"

#include <string_view>

#include "platform/regular_file.h"

namespace pelmo::params {
std::optional<std::vector<std::string>> ReadTextLines(const std::string& path) {
  // Templates and parameter files are regular files: a FIFO or a device would hang the burn.
  const platform::FileBytes read = platform::ReadRegularFile(path, kMaxTextFileBytes);
  if (!read.ok()) return std::nullopt;
  const std::string& content = read.bytes;

  std::vector<std::string> lines;
  std::string_view rest(content);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

}  // namespace pelmo::params
