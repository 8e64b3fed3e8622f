#pragma once

#include <filesystem>
#include <string>

namespace pelmo::soak {

/// Moves the soak into a mount namespace of its own (inside a user namespace of its own when it
/// is not root), where it may mount a file system that no other process sees and that goes with
/// it. Must run before the soak starts a thread or a child. Empty when done, else why not.
[[nodiscard]] std::string EnterPrivateMounts();

/// A folder on a small file system of its own (a tmpfs) whose free space the soak takes away and
/// gives back: a disk that is full from the moment the soak chooses, every write that needs a
/// new block failing with ENOSPC as on a real one, and that has room again afterwards.
class FillableDisk {
 public:
  /// Mounts the file system on `folder` (which must exist and be empty).
  explicit FillableDisk(std::filesystem::path folder);
  /// Unmounts it; what it held is gone.
  ~FillableDisk();
  FillableDisk(const FillableDisk&) = delete;
  FillableDisk& operator=(const FillableDisk&) = delete;

  /// Empty when the file system is mounted; otherwise why not.
  [[nodiscard]] const std::string& error() const { return m_error; }
  /// Leaves no block free; false (with `error()`) when it could not.
  [[nodiscard]] bool Fill();
  /// Gives the room back.
  [[nodiscard]] bool Free();

 private:
  [[nodiscard]] bool Resize(const std::string& size);

  std::filesystem::path m_folder;
  bool m_mounted = false;
  std::string m_error;
};

}  // namespace pelmo::soak
