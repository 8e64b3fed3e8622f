#include "params/parameter_image.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "params/param_records.h"
#include "params/template_copy.h"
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

bool BuildParameterImage(const std::string& exeDir, std::string parameterText, station::StationUi& ui) {
  const auto blocks = BlockTexts(parameterText);

  // Every block is checked, so all "格式不对" boxes come before any file is touched.
  std::vector<std::string> records;
  for (std::size_t n = 0; n < kBlocks.size(); ++n) {
    ParamLineToHexRecords(kBlocks[n].base, blocks[n], records, ui);
  }

  const auto lineFor = [&records](const std::string& line) -> std::string {
    const std::string_view key = RecordKey(line);
    for (const std::string& record : records) {
      if (RecordKey(record) == key) return record;
    }
    return line;
  };
  return CopyHexTemplate(exeDir + kParameterTemplateName, exeDir + kParameterImageName, lineFor, ui) ==
         CopyResult::Written;
}

std::optional<std::string> ReadParameterFile(const std::string& path, station::StationUi& ui) {
  const auto lines = ReadTextLines(path);
  if (!lines) {
    ui.ShowAppMessage("打开文件失败:" + path);
    return std::nullopt;
  }
  std::string text;
  for (const std::string& line : *lines) text += line;
  return text;
}

}  // namespace pelmo::params
