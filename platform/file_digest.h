#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmo::platform {

/// Size and SHA-256 of a file.
struct FileDigest {
  std::uintmax_t size = 0;
  std::string sha256;  ///< 64 lower-case hex digits
};

/// Reads the whole file and digests it; nothing when it cannot be read.
[[nodiscard]] std::optional<FileDigest> DigestFile(const std::string& path);

}  // namespace pelmo::platform
