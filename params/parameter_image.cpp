#include "params/parameter_image.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "params/param_records.h"
#include "platform/atomic_file.h"
#include "platform/trace.h"
#include "params/text_lines.h"
#include "text/split_text.h"

namespace pelmo::params {
namespace {

struct MemoryBlock {
  const char* label;
  std::uint32_t base;
};

constexpr std::array<MemoryBlock, 6> kBlocks{{
    {"mem0:", 0xB000},
    {"mem1:", 0xB800},
    {"mem2:", 0xC000},
    {"mem3:", 0xC800},
    {"mem4:", 0xD000},
    {"mem5:", 0xD800},
}};

// A label at an item's very first character does not count; one anywhere after it does.
bool CarriesLabel(const std::string& item, std::string_view label) {
  return item.find(label, 1) != std::string::npos;
}

// The first non-empty stretch after the item's first double quote. The added spaces keep the
// piece before the quote non-empty; an item without any quote has no such stretch.
std::string QuotedText(const std::string& item) {
  std::vector<std::string> pieces;
  text::SplitText(" " + item + " ", "\"", pieces);
  return pieces.size() >= 2 ? pieces[1] : std::string();
}

// One left-to-right pass, as a plain replace does: what the removal joins is not looked at again.
std::string WithoutLabel(const std::string& text, std::string_view label) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(label); at != std::string::npos; at = text.find(label, from)) {
    out.append(text, from, at - from);
    from = at + label.size();
  }
  out.append(text, from);
  return out;
}

std::array<std::string, kBlocks.size()> BlockTexts(const std::string& parameterText) {
  std::vector<std::string> items;
  text::SplitText(parameterText, ",", items);
  std::array<std::string, kBlocks.size()> blocks;
  for (const std::string& item : items) {
    for (std::size_t n = 0; n < kBlocks.size(); ++n) {
      if (CarriesLabel(item, kBlocks[n].label)) blocks[n] = WithoutLabel(QuotedText(item), kBlocks[n].label);
    }
  }
  return blocks;
}

// The colon, the byte count and the address: what a record and a template line are matched by.
std::string_view RecordKey(std::string_view line) { return line.substr(0, 7); }

}  // namespace

bool ParameterBlocks::anyMalformed() const {
  for (const bool m : malformed) {
    if (m) return true;
  }
  return false;
}

ParameterBlocks ParseParameterText(const std::string& parameterText) {
  ParameterBlocks blocks;
  blocks.texts = BlockTexts(parameterText);
  for (std::size_t n = 0; n < kBlocks.size(); ++n) {
    blocks.malformed[n] = !ParamLineToHexRecords(kBlocks[n].base, blocks.texts[n], blocks.records);
  }
  return blocks;
}

std::string ParameterImageText(const std::vector<std::string>& templateLines, const std::vector<std::string>& records) {
  std::string image;
  for (const std::string& line : templateLines) {
    const std::string_view key = RecordKey(line);
    const std::string* replacement = &line;
    for (const std::string& record : records) {
      if (RecordKey(record) == key) {
        replacement = &record;
        break;
      }
    }
    image += *replacement;
    image += "\r\n";
  }
  return image;
}

ImportResult BuildParameterImage(const std::string& templatePath, const std::string& imagePath,
                                 const std::string& parameterText) {
  ImportResult result;
  result.blocks = ParseParameterText(parameterText);

  if (result.blocks.anyMalformed()) {
    // Only a file is removed; anything else in the image's place is reported and left alone.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(imagePath, ec);
    const bool existed = std::filesystem::exists(status);
    if ((ec && ec != std::errc::no_such_file_or_directory) ||
        (existed && (!std::filesystem::is_regular_file(status) || !std::filesystem::remove(imagePath, ec)))) {
      platform::Trace("cannot remove " + imagePath + ": " + ec.message() + "\n");
      result.status = ImageStatus::ImageNotWritten;
      result.failedPath = imagePath;
      return result;
    }
    result.earlierRemoved = existed;
    result.status = ImageStatus::Malformed;
    return result;
  }

  const auto lines = ReadTextLines(templatePath);
  if (!lines) {
    result.status = ImageStatus::TemplateNotOpened;
    result.failedPath = templatePath;
    return result;
  }
  if (!platform::WriteFileAtomically(imagePath, ParameterImageText(*lines, result.blocks.records))) {
    result.status = ImageStatus::ImageNotWritten;
    result.failedPath = imagePath;
    return result;
  }
  result.status = ImageStatus::Written;
  return result;
}

std::optional<std::string> ReadParameterFile(const std::string& path) {
  const auto lines = ReadTextLines(path);
  if (!lines) return std::nullopt;
  std::string text;
  for (const std::string& line : *lines) text += line;
  return text;
}

}  // namespace pelmo::params
