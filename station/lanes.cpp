#include "station/lanes.h"

#include "station/station_files.h"

namespace pelmo::station {

std::vector<Lane> LanesOf(const Settings& settings) {
  std::vector<Lane> lanes;
  for (const LaneSetting& s : settings.lanes) {
    lanes.push_back({static_cast<int>(lanes.size()) + 1, s.name, s.probe});
  }
  if (lanes.empty()) lanes.push_back({});
  return lanes;
}

std::string LaneFiles::ImagePath(const std::string& name) const {
  return (name == kIdImageName ? laneDir : stationDir) + name;
}

std::string LaneFiles::LogDir() const { return laneDir + kLogFolder; }

LaneFiles LaneFilesOf(const std::string& stationDir, const Lane& lane) {
  LaneFiles files{stationDir, stationDir, lane.probe};
  if (lane.number >= 2) files.laneDir = stationDir + kLaneFolder + std::to_string(lane.number) + "/";
  return files;
}

}  // namespace pelmo::station
