#pragma once

#include <optional>
#include <string>

#include "station/station_ui.h"

namespace pelmo::params {

/// The parameter template's file name in the station folder.
inline constexpr const char* kParameterTemplateName = "q58_parameters.hex";
/// The fitting-parameter image's file name in the station folder.
inline constexpr const char* kParameterImageName = "dst_q58_parameters.hex";

/// Builds "dst_q58_parameters.hex" in `exeDir` (ending with "/") from the parameter text: the
/// "mem0:" ... "mem5:" blocks become records that replace the template lines with the same key.
/// A bad or missing block shows its "格式不对" box and keeps the template's lines. False when
/// nothing was written (template or image could not be opened); the old image then stays.
bool BuildParameterImage(const std::string& exeDir, std::string parameterText, station::StationUi& ui);

/// Reads a parameter file as the import does: its lines, ends removed, joined with nothing between.
/// Nothing, after "打开文件失败:" and the path in the application box, when it cannot be opened.
[[nodiscard]] std::optional<std::string> ReadParameterFile(const std::string& path, station::StationUi& ui);

}  // namespace pelmo::params
