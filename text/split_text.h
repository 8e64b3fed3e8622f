#pragma once

#include <string>
#include <vector>

namespace pelmo::text {

/// Appends the non-empty pieces of `text` between occurrences of `delimiter` to `pieces`.
/// Never clears `pieces`; doubled, leading and trailing delimiters add nothing. The delimiter
/// must not be empty (an empty one appends `text` whole when it is not empty).
void SplitText(std::string text, std::string delimiter, std::vector<std::string>& pieces);

}  // namespace pelmo::text
