#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelmo::params {

/// Reads a text file as its lines without their ends (LF or CR LF); a last line without a
/// line end counts, empty lines are kept. Nothing when the file cannot be opened or read.
[[nodiscard]] std::optional<std::vector<std::string>> ReadTextLines(const std::string& path);

}  // namespace pelmo::params
