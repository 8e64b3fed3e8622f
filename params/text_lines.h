#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::params {

/// The largest text file read (a template, a parameter file); anything bigger is no such file.
inline constexpr std::uintmax_t kMaxTextFileBytes = 64u << 20;

/// Reads a text file as its lines without their ends (LF or CR LF); a last line without a
/// line end counts, empty lines are kept. Nothing when the file cannot be opened or read, is no
/// regular file (opened without blocking) or is larger than kMaxTextFileBytes.
[[nodiscard]] std::optional<std::vector<std::string>> ReadTextLines(const std::string& path);

}  // namespace pelmo::params
