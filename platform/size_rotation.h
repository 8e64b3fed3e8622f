#pragma once

#include <cstdint>
#include <string>

namespace pelmo::platform {

/// How far a file that is appended to for ever may grow, and how many full ones are kept.
struct SizeRotation {
  std::uintmax_t maxBytes = 10u << 20;  ///< the file is rotated once it holds this many bytes
  int keep = 3;                         ///< full files kept as FILE.1 (newest) ... FILE.keep
};

/// What RotateBySize did.
struct RotationResult {
  bool rotated = false;  ///< the file was moved to FILE.1 (or removed, with keep 0)
  std::string error;     ///< why it could not be rotated; the file then stays as it was
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// Rotates `path` when it holds `rotation.maxBytes` or more: FILE.keep goes, FILE.N becomes
/// FILE.N+1, FILE becomes FILE.1, and the next writer starts a new FILE. A missing or smaller
/// file is left alone. Safe with several rotators at once, in one process or several: the file
/// is locked while it is rotated, and a rotator that waited finds it rotated already.
[[nodiscard]] RotationResult RotateBySize(const std::string& path, const SizeRotation& rotation);

}  // namespace pelmo::platform
