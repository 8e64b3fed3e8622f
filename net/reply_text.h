#pragma once

#include <string>
#include <string_view>

namespace pelmo::net {

/// Size of one read of a form reply; a zero byte drops the rest of its chunk.
inline constexpr std::size_t kReplyChunkSize = 10240;

/// Turns a raw form reply into station text: each 10240-byte chunk of the body counts up to its
/// first zero byte, and every byte sequence that is not UTF-8 becomes "?".
[[nodiscard]] std::string ReplyToStationText(std::string_view raw);

/// Keeps the valid UTF-8 characters of `bytes` and puts one "?" for each ill-formed sequence
/// (each maximal part of a sequence that could have begun a character).
[[nodiscard]] std::string ValidUtf8OrQuestionMarks(std::string_view bytes);

}  // namespace pelmo::net
