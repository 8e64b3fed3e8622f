#pragma once

#include <filesystem>
#include <string_view>

namespace pelmo::platform {

/// Writes `bytes` to a temporary file beside `target`, flushes it to disk and renames it over
/// `target`. False on any failure: then no temporary file is left and `target` is untouched.
/// An existing target that the station may not write (read-only) counts as a failure.
[[nodiscard]] bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace pelmo::platform
