#pragma once

#include <functional>
#include <string>

#include "station/station_ui.h"

namespace pelmo::params {

/// What a template copy did.
enum class CopyResult {
  Written,            ///< the image holds every template line, as mapped
  TemplateNotOpened,  ///< the template could not be read; the image is untouched
  ImageNotWritten,    ///< the image could not be written; the old image is untouched
};

/// Copies a HEX template line by line into an image: each template line (line end removed,
/// empty lines kept) becomes `lineFor(line)` followed by CR LF. The image is replaced as a whole
/// or not at all; each failure shows "打开文件失败:" and the path in the application box.
[[nodiscard]] CopyResult CopyHexTemplate(const std::string& templatePath, const std::string& imagePath,
                                         const std::function<std::string(const std::string& line)>& lineFor,
                                         station::StationUi& ui);

}  // namespace pelmo::params
