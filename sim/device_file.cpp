/*
 * Keeps the memory of a simulated RSL10 chip in one file of fixed size that starts with a magic
 * header. Checking, reading and writing each open the file, lock it, verify the header and close
 * it again, so no state is held between calls and several processes can share a device. RegionOf
 * maps a chip address range to its place in the file and refuses ranges outside the model.
 * CreateDevice takes no lock: it builds a full image beside the target and renames it into place.
 */
#include "sim/device_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/fault_counter.h"

namespace pelmo::sim {
namespace {

// The extra element holds the literal's terminating null; only kHeaderSize bytes are written or
// compared.
constexpr char kMagic[kHeaderSize + 1] = "PELMO-SIM:RSL10\n";

/// An open file descriptor holding a whole-file lock; both end with the object.
class LockedFile {
 public:
  // Failures are kept in `m_error`, so callers must check error() before using fd(). Readers share
  // the lock, a writer holds it alone, and the call waits until it is granted.
  LockedFile(const std::string& path, bool forWriting) {
    m_fd = ::open(path.c_str(), (forWriting ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) {
      m_error = errno == ENOENT ? DeviceError::kNoDevice : DeviceError::kIo;
      return;
    }
    int rc;
    do {
      // A signal can interrupt the wait; the lock is then asked for again.
      rc = ::flock(m_fd, forWriting ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      m_error = DeviceError::kIo;
      return;
    }
    // Checked under the lock, so a writer that honours it cannot be halfway through.
    m_error = CheckHeader();
  }
  ~LockedFile() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
  }
  // A copy would close the same descriptor twice.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  [[nodiscard]] DeviceError error() const { return m_error; }
  [[nodiscard]] int fd() const { return m_fd; }

 private:
  [[nodiscard]] DeviceError CheckHeader() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return DeviceError::kIo;
    // Testing the size first makes a short or foreign file kNotADevice rather than a read error.
    if (st.st_size != kDeviceFileSize) return DeviceError::kNotADevice;
    char header[kHeaderSize];
    if (::pread(m_fd, header, kHeaderSize, 0) != kHeaderSize) return DeviceError::kIo;
    return std::memcmp(header, kMagic, kHeaderSize) == 0 ? DeviceError::kNone
                                                         : DeviceError::kNotADevice;
  }

  int m_fd = -1;
  DeviceError m_error = DeviceError::kNone;
};

// pwrite may take only part of the data, so the loop advances until nothing is left. Zero progress
// counts as failure, or the loop might never end. After a failure the first part may already be in
// the file.
[[nodiscard]] bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

[[nodiscard]] bool ReadAll(int fd, std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes were read.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// `address` must lie in `region`, or the unsigned subtraction wraps. With start 0x1000 and
// fileOffset 16, address 0x1004 lands at 16 + 4 = 20.
[[nodiscard]] off_t FileOffset(const Region& region, std::uint32_t address) {
  return static_cast<off_t>(region.fileOffset + (address - region.start));
}

}  // namespace

std::string_view DeviceErrorText(DeviceError error) {
  switch (error) {
    case DeviceError::kNone: return "no error";
    case DeviceError::kNoDevice: return "no device";
    case DeviceError::kNotADevice: return "not a simulated RSL10 device file";
    case DeviceError::kOutsideMemory: return "address range outside the modelled memory";
    case DeviceError::kIo: return "device file not readable or writable";
  }
  return "unknown error";
}

DeviceError CreateDevice(const std::string& path, const ChipId& chipId) {
  // Everything not set below, outside the header and the chip ID, reads as erased.
  std::vector<std::uint8_t> image(kDeviceFileSize, kErased);
  std::memcpy(image.data(), kMagic, kHeaderSize);
  const Region nvr = *RegionOf(kChipIdAddress, kChipIdSize);
  std::memcpy(image.data() + FileOffset(nvr, kChipIdAddress), chipId.data(), chipId.size());

  // A whole new file renamed into place: an open reader keeps the old device intact.
  std::string temp = path + ".new-XXXXXX";
  // mkstemp fills in the X's in place. The file sits in the target's folder, so the rename stays
  // within one file system.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return DeviceError::kIo;
  // mkstemp creates the file for its owner only; the mode is widened so that other users can read
  // the device.
  const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, image.data(), image.size(), 0);
  // Closed whether or not the write worked, and checked because close can report a late write
  // error.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return DeviceError::kIo;
  }
  // Runs only once the new device is in place, so kIo from here means the old file is already
  // replaced.
  return ClearFaultCounters(path) ? DeviceError::kNone : DeviceError::kIo;
}

// Takes the shared lock, so it can wait for a writer to finish.
DeviceError CheckDevice(const std::string& path) {
  return LockedFile(path, false).error();
}

DeviceError ReadMemory(const std::string& path, std::uint32_t address,
                       std::span<std::uint8_t> out) {
  // Checked before the file is opened: a bad range is reported even when there is no device.
  const auto region = RegionOf(address, out.size());
  if (!region) return DeviceError::kOutsideMemory;
  const LockedFile file(path, false);
  if (file.error() != DeviceError::kNone) return file.error();
  // Read into a scratch buffer so that a failed read leaves the caller's bytes as they were.
  std::vector<std::uint8_t> scratch(out.size());
  if (!ReadAll(file.fd(), scratch.data(), scratch.size(), FileOffset(*region, address))) {
    return DeviceError::kIo;
  }
  std::copy(scratch.begin(), scratch.end(), out.begin());
  return DeviceError::kNone;
}

// Stores the bytes as given, whatever was there before. Unlike a failed ReadMemory, a failed write
// can leave part of the range changed.
DeviceError WriteMemory(const std::string& path, std::uint32_t address,
                        std::span<const std::uint8_t> bytes) {
  const auto region = RegionOf(address, bytes.size());
  if (!region) return DeviceError::kOutsideMemory;
  const LockedFile file(path, true);
  if (file.error() != DeviceError::kNone) return file.error();
  return WriteAll(file.fd(), bytes.data(), bytes.size(), FileOffset(*region, address))
             ? DeviceError::kNone
             : DeviceError::kIo;
}

}  // namespace pelmo::sim
