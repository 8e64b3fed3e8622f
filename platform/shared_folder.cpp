/*
 * Answers questions about a group's shared folder from its mode bits, its links and the process's
 * credentials, and changes nothing but the umask. Each call looks afresh, so an answer describes
 * only that moment.
 */
#include "platform/shared_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace pelmo::platform {

void ShareCreatedFilesWithGroup() {
  // umask() reveals the old mask only by setting a new one, hence the passing 0. A mask of 0077
  // ends as 0007.
  const mode_t mask = ::umask(0);
  ::umask(mask & ~static_cast<mode_t>(S_IRWXG));
}

std::optional<std::string> FirstLinkBelow(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(folder).lexically_normal();
  const fs::path target = fs::path(path).lexically_normal();
  const fs::path relative = target.lexically_relative(base);
  // For /data, the path /data/a/b gives a/b, while /data2/x gives ../data2/x and counts as
  // outside.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  // The folder itself may be a link: only the parts below it are tested.
  fs::path walked = base;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) return std::nullopt;  // nothing there yet: nothing followed
    if (S_ISLNK(st.st_mode)) return walked.string();
  }
  return std::nullopt;
}

std::string FolderNotWritable(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  // Adding or removing an entry takes search as well as write permission, judged here by the
  // effective IDs.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return {};
}

std::optional<std::string> GroupThatWrites(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWGRP) == 0) return std::nullopt;
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    // A group whose entry cannot be looked up is reported by its number.
    return std::to_string(st.st_gid);
  }
  return std::string(found->gr_name);
}

bool InGroup(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  // Tested separately because getgroups() may leave out the effective group.
  if (found->gr_gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(got, 0), found->gr_gid) != groups.begin() + std::max(got, 0);
}

}  // namespace pelmo::platform
