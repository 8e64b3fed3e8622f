#include "text/split_text.h"

#include <string_view>

namespace pelmo::text {

void SplitText(std::string text, std::string delimiter, std::vector<std::string>& pieces) {
  // Station text is UTF-8: a byte-exact search for a whole UTF-8 delimiter can never match
  // inside a multi-byte character, so std::string::find is the search the station needs.
  std::string_view rest(text);
  if (!delimiter.empty()) {
    for (auto p = rest.find(delimiter); p != std::string_view::npos; p = rest.find(delimiter)) {
      if (p > 0) pieces.emplace_back(rest.substr(0, p));
      rest.remove_prefix(p + delimiter.size());
    }
  }
  if (!rest.empty()) pieces.emplace_back(rest);
}

}  // namespace pelmo::text
