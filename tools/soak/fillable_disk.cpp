#include "tools/soak/fillable_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace pelmo::soak {
namespace {

// Room for a long soak's record and logs; a tmpfs takes memory only for what it holds.
constexpr const char* kRoomy = "size=1g";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteProcFile(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

std::string EnterPrivateMounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Errno("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // This account becomes root of the new user namespace, and stays itself outside it.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return Errno("the user namespace's id maps");
    }
  }
  // Nothing mounted from here on may reach the namespace the soak came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("making / private");
  return {};
}

FillableDisk::FillableDisk(std::filesystem::path folder) : m_folder(std::move(folder)) {
  if (::mount("pelmo-soak", m_folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kRoomy) != 0) {
    m_error = Errno("mounting a tmpfs on " + m_folder.string());
    return;
  }
  m_mounted = true;
}

FillableDisk::~FillableDisk() {
  if (m_mounted) (void)::umount2(m_folder.c_str(), MNT_DETACH);
}

bool FillableDisk::Resize(const std::string& size) {
  if (!m_mounted) return false;
  if (::mount("pelmo-soak", m_folder.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
    m_error = Errno("resizing the tmpfs on " + m_folder.string() + " to " + size);
    return false;
  }
  return true;
}

bool FillableDisk::Fill() {
  // The size of what it holds now: a tmpfs cannot shrink below that, and a write that needs one
  // block more finds none. Tried again when a write came between the measure and the resize.
  for (int tries = 0; tries < 5; ++tries) {
    struct statvfs s{};
    if (::statvfs(m_folder.c_str(), &s) != 0) {
      m_error = Errno("statvfs " + m_folder.string());
      return false;
    }
    // A size of 0 would mean no limit at all.
    const unsigned long long used =
        std::max<unsigned long long>(static_cast<unsigned long long>(s.f_blocks - s.f_bfree) * s.f_frsize, s.f_frsize);
    if (Resize("size=" + std::to_string(used))) return true;
  }
  return false;
}

bool FillableDisk::Free() { return Resize(kRoomy); }

}  // namespace pelmo::soak
