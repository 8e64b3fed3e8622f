#pragma once

#include <functional>
#include <string>

namespace pelmo::params {

/// What a template copy did.
enum class CopyResult {
  Written,            ///< the image holds every template line, as mapped
  TemplateNotOpened,  ///< the template could not be read; the image is untouched
  MarkerMissing,      ///< the template lacks the line that must be replaced; the image is untouched
  ImageNotWritten,    ///< the image could not be written; the old image is untouched
};

/// Copies a HEX template line by line into an image: each template line (line end removed,
/// empty lines kept) becomes `lineFor(line)` followed by CR LF. When `requiredLine` is given,
/// a template without that exact line is refused. The image is replaced as a whole or not at all;
/// when it cannot be, `writeError` (if given) receives why and `writeErrno` (if given) its errno.
[[nodiscard]] CopyResult CopyHexTemplate(const std::string& templatePath, const std::string& imagePath,
                                         const std::function<std::string(const std::string& line)>& lineFor,
                                         const std::string& requiredLine = {}, std::string* writeError = nullptr,
                                         int* writeErrno = nullptr);

}  // namespace pelmo::params
