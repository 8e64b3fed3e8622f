/*
 * Derives the program's folder and name from the Linux link /proc/self/exe; when it cannot be
 * read, both come out empty.
 */
#include "platform/exe_path.h"

#include <filesystem>
#include <system_error>

namespace pelmo::platform {
namespace {

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::string ExecutableDir() {
  const std::string path = ExecutablePath();
  const auto slash = path.rfind('/');
  // The slash stays, so "/opt/x/app" gives "/opt/x/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ProgramName() {
  return std::filesystem::path(ExecutablePath()).stem().string();
}

}  // namespace pelmo::platform
