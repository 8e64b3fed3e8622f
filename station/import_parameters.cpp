// The parameter import: a parameter file becomes the fitting-parameter image. It writes nothing
// to the log list and leaves the station's state (serial, parameter choice ...) as it was.
#include "params/parameter_image.h"
#include "platform/trace.h"
#include "station/station.h"
#include "station/station_files.h"

namespace pelmo::station {

ImportReport Station::ImportParameters(const std::string& path) {
  ImportReport report;
  // A lane may be flashing the parameter image this would rewrite.
  if (AnyLaneBusy()) {
    report.lanesBusy = true;
    platform::Trace("parameter import refused: a lane is burning\n");
    return report;
  }
  const auto parameterText = params::ReadParameterFile(path);
  if (!parameterText) {
    m_ui.ShowAppText({TextId::OpenFileFailed, {path}});
    return report;
  }
  report.fileRead = true;
  report.imagePath = DataPath(m_options, kParameterImageName);
  report.image = params::BuildParameterImage(TemplatePath(m_options, kParameterTemplateName), report.imagePath,
                                             *parameterText);

  // Every block is checked, so all "格式不对" boxes come before the image's fate is told.
  for (std::size_t n = 0; n < params::kParameterBlockCount; ++n) {
    if (report.image.blocks.malformed[n]) {
      m_ui.ShowTextMessage({TextId::Verbatim, {report.image.blocks.texts[n]}},
                           OperatorText{TextId::FormatWrongCaption, {}}, BoxIcon::None);
    }
  }
  switch (report.image.status) {
    case params::ImageStatus::Written:
    case params::ImageStatus::Malformed:
      break;
    case params::ImageStatus::TemplateNotOpened:
    case params::ImageStatus::ImageNotWritten:
      m_ui.ShowAppText({TextId::OpenFileFailed, {report.image.failedPath}});
      break;
  }
  return report;
}

}  // namespace pelmo::station
