#pragma once

#include <cstdint>
#include <string>

namespace pelmo::platform {

/// A file opened for reading only when it is a regular file, or why it is not.
struct RegularFile {
  int fd = -1;        ///< open for reading, blocking again; -1 when refused
  std::string error;  ///< path + why: missing, unreadable, a FIFO, a device, a folder ...
  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept : fd(other.fd), error(std::move(other.error)) { other.fd = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();
  [[nodiscard]] bool ok() const { return fd >= 0; }
};

/// Opens `path` without blocking (a FIFO with no writer, a device that waits for a carrier) and
/// keeps it only when fstat says it is a regular file: settings, templates and other files the
/// station reads could otherwise hang it, or feed it a stream without end.
[[nodiscard]] RegularFile OpenRegularFile(const std::string& path);

/// The bytes of a regular file of at most `maxBytes`, or `error` (path + why) and no bytes.
struct FileBytes {
  std::string bytes;
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};
[[nodiscard]] FileBytes ReadRegularFile(const std::string& path, std::uintmax_t maxBytes);

}  // namespace pelmo::platform
