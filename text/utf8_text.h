#pragma once

#include <cstddef>
#include <string_view>

namespace pelmo::text {

/// Number of characters of a UTF-8 text: the short-answer rules of the server's replies count
/// characters, so a Chinese error text is as short as it looks.
[[nodiscard]] std::size_t CharacterCount(std::string_view text);

}  // namespace pelmo::text
