#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelmo::platform {

/// The bytes an unprivileged writer may still use on the file system that holds `path` (a file
/// that may not exist yet: its folder's file system); nothing when that cannot be read.
[[nodiscard]] std::optional<std::uintmax_t> FreeSpace(const std::filesystem::path& path);

/// True when both paths (files that may not exist yet: their folders) lie on one file system.
[[nodiscard]] bool OnOneFileSystem(const std::filesystem::path& a, const std::filesystem::path& b);

/// True for an errno that says the file system has no room left for the writer (ENOSPC, EDQUOT).
[[nodiscard]] bool NoRoom(int error);

}  // namespace pelmo::platform
