// SplitText on any text with any delimiter. The first byte gives the delimiter's length (0-4),
// the bytes after it the delimiter, the rest the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "text/split_text.h"

using pelmo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = pelmo::fuzz::AsText(data, size);
  if (input.empty()) return 0;
  const std::size_t delimiterLength = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 5, input.size() - 1);
  const std::string delimiter(input.substr(1, delimiterLength));
  const std::string text(input.substr(1 + delimiterLength));

  // Pieces are appended to what is there, never put in its place.
  std::vector<std::string> pieces{"kept"};
  pelmo::text::SplitText(text, delimiter, pieces);
  Require(!pieces.empty() && pieces[0] == "kept", "pieces already there stay first");

  if (delimiter.empty()) {
    Require(pieces.size() == (text.empty() ? 1u : 2u), "an empty delimiter gives the text whole");
    if (!text.empty()) Require(pieces[1] == text, "an empty delimiter gives the text whole");
    return 0;
  }

  // Walking the text: delimiters are skipped, then comes the next piece, ended by the first
  // delimiter after its start (or the text's end); nothing but delimiters follows the last.
  std::size_t at = 0;
  const auto skipDelimiters = [&] {
    while (text.compare(at, delimiter.size(), delimiter) == 0) at += delimiter.size();
  };
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    Require(!piece.empty(), "no empty piece");
    skipDelimiters();
    Require(text.compare(at, piece.size(), piece) == 0, "pieces are the text's stretches, in order");
    at += piece.size();
    if (at < text.size()) {
      Require((piece + delimiter).find(delimiter) == piece.size(), "a piece ends at the first delimiter");
      Require(text.compare(at, delimiter.size(), delimiter) == 0, "a delimiter follows each piece but the last");
    }
  }
  skipDelimiters();
  Require(at == text.size(), "only delimiters follow the last piece");
  return 0;
}
