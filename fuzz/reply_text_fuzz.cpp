// The form reply conversion on any reply bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/reply_text.h"

using pelmo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = pelmo::fuzz::AsText(data, size);
  const std::string text = pelmo::net::ReplyToStationText(raw);

  Require(text.size() <= raw.size(), "a '?' stands for at least one byte");
  Require(text.find('\0') == std::string::npos, "a zero byte never reaches the station text");
  // Converting the text once more must change nothing, which holds only if no invalid sequence is
  // left.
  Require(pelmo::net::ValidUtf8OrQuestionMarks(text) == text, "station text is valid UTF-8");

  // Input longer than kReplyChunkSize is left out of the unchanged-text check, even when it is
  // pure ASCII; the three checks above still cover it.
  bool plain = raw.size() <= pelmo::net::kReplyChunkSize;
  for (const char c : raw) plain = plain && c != '\0' && static_cast<unsigned char>(c) < 0x80;
  if (plain) Require(text == raw, "short ASCII without a zero byte passes unchanged");
  return 0;
}
