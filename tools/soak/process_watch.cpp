#include "tools/soak/process_watch.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmo::soak {
namespace {

// A process may end while its /proc files are read: the read then fails with ESRCH, which a
// stream would throw. What was read so far (or nothing) is the answer.
std::string ReadSmallFile(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

long HeapInUseKiB() {
  // Small blocks in use in every arena, and the large ones malloc maps on its own.
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int OpenDescriptors() {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // A record's or journal's connection (the file, its -wal and -shm) is closed by a fault on it
    // and opened again at the next press: whether it is open when counted says nothing of a leak.
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (target.find(".sqlite") != std::string::npos) continue;
    ++count;
  }
  // The iterator's own descriptor on /proc/self/fd is among them.
  return count - 1;
}

std::vector<std::string> StrayProcesses(pid_t allowed, const std::string& folder) {
  std::vector<std::string> strays;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == self || pid == allowed) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so read after the last ')'.
    const std::string stat = ReadSmallFile(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    std::string cmdline = ReadSmallFile(it->path() / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    const bool ours = ppid == self;
    const bool inFolder = !folder.empty() && cmdline.find(folder) != std::string::npos;
    if (!ours && !inFolder) continue;
    const auto open = stat.find('(');
    strays.push_back(name + " " + stat.substr(open, close - open + 1) + " state " + state + " ppid " +
                     std::to_string(ppid) + " pgrp " + std::to_string(pgrp) + ": " + cmdline);
  }
  return strays;
}

std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.ends_with(".part")) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace pelmo::soak
