// The parameter import: a parameter file becomes the fitting-parameter image. It writes nothing
// to the log list and leaves the station's state (serial, parameter choice ...) as it was.
#include <utility>

#include "params/parameter_image.h"
#include "station/station.h"

namespace pelmo::station {

bool Station::ImportParameters(const std::string& path) {
  auto parameterText = params::ReadParameterFile(path, m_ui);
  if (!parameterText) return false;
  return params::BuildParameterImage(m_exeDir, std::move(*parameterText), m_ui);
}

}  // namespace pelmo::station
