#include "text/utf8_text.h"

namespace pelmo::text {

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;  // continuation bytes belong to the character before them
  }
  return count;
}

}  // namespace pelmo::text
