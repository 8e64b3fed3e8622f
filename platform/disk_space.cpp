/*
 * Answers questions about the file system under a path that may not exist yet, by first climbing
 * to something that does.
 */
#include "platform/disk_space.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace pelmo::platform {
namespace {

// The path itself when it is there, else its nearest folder that is.
std::filesystem::path Existing(std::filesystem::path path) {
  std::error_code ignored;
  while (!path.empty() && !std::filesystem::exists(path, ignored)) {
    const auto parent = path.parent_path();
    // The root is its own parent; without this stop the loop would not end if even the root could
    // not be queried.
    if (parent == path) break;
    path = parent;
  }
  // A relative "a/b" with neither part present shrinks to nothing, which stands for the current
  // folder.
  return path.empty() ? std::filesystem::path(".") : path;
}

}  // namespace

std::optional<std::uintmax_t> FreeSpace(const std::filesystem::path& path) {
  std::error_code error;
  const auto space = std::filesystem::space(Existing(path), error);
  if (error) return std::nullopt;
  return space.available;
}

bool OnOneFileSystem(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  if (::stat(Existing(a).c_str(), &first) != 0 || ::stat(Existing(b).c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev;
}

bool NoRoom(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace pelmo::platform
