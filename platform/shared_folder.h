#pragma once

#include <optional>
#include <string>

namespace pelmo::platform {

// A data folder that a group of operators shares: what one of them makes there, another must be
// able to replace, whatever umask each one's login gives.

/// Lets the folder's group read and write what this process creates from now on (files, folders,
/// the record and its -wal/-shm, the loader's logs): the group bits of the umask are cleared, the
/// bits for others stay as the operator set them.
void ShareCreatedFilesWithGroup();

/// The first symbolic link on the way from `folder` down to `path` (`path` itself included), or
/// nothing: a link there would send what the station writes out of the folder. A `path` outside
/// `folder` is not looked at.
[[nodiscard]] std::optional<std::string> FirstLinkBelow(const std::string& folder, const std::string& path);

/// Why this process cannot create and remove files in `folder` (missing, not a folder, no write
/// permission), in words; empty when it can.
[[nodiscard]] std::string FolderNotWritable(const std::string& folder);

/// The name of the group that may write `folder` (its group, when the group has write
/// permission there), or nothing.
[[nodiscard]] std::optional<std::string> GroupThatWrites(const std::string& folder);

/// True when this process is a member of `group` now (its primary or a supplementary group).
[[nodiscard]] bool InGroup(const std::string& group);

}  // namespace pelmo::platform
