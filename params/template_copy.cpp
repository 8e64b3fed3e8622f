#include "params/template_copy.h"

#include "params/text_lines.h"
#include "platform/atomic_file.h"

namespace pelmo::params {

CopyResult CopyHexTemplate(const std::string& templatePath, const std::string& imagePath,
                           const std::function<std::string(const std::string& line)>& lineFor,
                           station::StationUi& ui) {
  const auto lines = ReadTextLines(templatePath);
  if (!lines) {
    ui.ShowAppMessage("打开文件失败:" + templatePath);
    return CopyResult::TemplateNotOpened;
  }

  std::string image;
  for (const std::string& line : *lines) {
    image += lineFor(line);
    image += "\r\n";
  }

  if (!platform::WriteFileAtomically(imagePath, image)) {
    ui.ShowAppMessage("打开文件失败:" + imagePath);
    return CopyResult::ImageNotWritten;
  }
  return CopyResult::Written;
}

}  // namespace pelmo::params
