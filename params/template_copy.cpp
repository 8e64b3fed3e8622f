/*
 * Reads a HEX template, maps its lines through the caller's function into one string and writes
 * that as a single atomic replacement. Reading and the marker check come first, so a refused
 * template never gets as far as the image.
 */
#include "params/template_copy.h"

#include <algorithm>

#include "params/text_lines.h"
#include "platform/atomic_file.h"

namespace pelmo::params {

CopyResult CopyHexTemplate(const std::string& templatePath, const std::string& imagePath,
                           const std::function<std::string(const std::string& line)>& lineFor,
                           const std::string& requiredLine, std::string* writeError, int* writeErrno) {
  const auto lines = ReadTextLines(templatePath);
  if (!lines) return CopyResult::TemplateNotOpened;
  // Whole lines are compared, so even a trailing blank makes a difference.
  if (!requiredLine.empty() && std::find(lines->begin(), lines->end(), requiredLine) == lines->end()) {
    return CopyResult::MarkerMissing;
  }

  std::string image;
  for (const std::string& line : *lines) {
    image += lineFor(line);
    image += "\r\n";
  }
  platform::AtomicFile file(imagePath);
  if (file.Write(image) && file.Commit()) return CopyResult::Written;
  if (writeError) *writeError = file.error();
  if (writeErrno) *writeErrno = file.errorNumber();
  return CopyResult::ImageNotWritten;
}

}  // namespace pelmo::params
