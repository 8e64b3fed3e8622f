#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo::platform {

/// A file written whole or not at all: the bytes go to a temporary file beside the target,
/// which replaces the target only at `Commit`, after it is on disk. Destroyed without a commit,
/// it removes the temporary file and leaves the target as it was.
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Makes the temporary file (done by the first `Write` too). False when it cannot be made or
  /// when an existing target may not be written (read-only, not a regular file).
  [[nodiscard]] bool Open();
  /// Appends bytes. False on a write error.
  [[nodiscard]] bool Write(std::string_view bytes);
  /// Flushes the bytes to disk and puts them in the target's place, keeping the old target's mode.
  [[nodiscard]] bool Commit();
  /// Why the last step failed, for the trace.
  [[nodiscard]] const std::string& error() const { return m_error; }
  /// The errno of the last step that failed; 0 when its reason is no system error.
  [[nodiscard]] int errorNumber() const { return m_errno; }

 private:
  std::filesystem::path m_target;
  std::filesystem::path m_temp;
  std::string m_error;
  int m_errno = 0;
  int m_fd = -1;
  unsigned m_oldMode = 0;
  bool m_replacing = false;
  bool m_committed = false;
};

/// Writes `bytes` to `target` through an `AtomicFile`. False on any failure: then no temporary
/// file is left and `target` is untouched.
[[nodiscard]] bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes);

/// Flushes a folder's entries to disk, so that a file made or renamed in it survives a power cut.
void SyncFolder(const std::filesystem::path& folder);

/// Appends `bytes` to a regular file (made when missing) and flushes them to disk before it
/// returns; the error text, or empty when they are on disk.
[[nodiscard]] std::string AppendDurably(const std::filesystem::path& file, std::string_view bytes);

}  // namespace pelmo::platform
