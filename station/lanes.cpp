/*
 * Derives a station's lanes from its settings, then a lane's folders from its number. LaneFilesOf
 * takes a Lane as LanesOf numbers it, so the numbering from 1 decides which lane writes where.
 */
#include "station/lanes.h"

#include "station/station_files.h"

namespace pelmo::station {

std::vector<Lane> LanesOf(const Settings& settings) {
  std::vector<Lane> lanes;
  for (const LaneSetting& s : settings.lanes) {
    lanes.push_back({static_cast<int>(lanes.size()) + 1, s.name, s.probe, {}});
  }
  if (lanes.empty()) lanes.push_back({});
  if (settings.probeKind == "gdb") {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      // Without lane settings the one default lane has no entry here, so the index is tested
      // before settings.lanes is read.
      const bool own = i < settings.lanes.size() && !settings.lanes[i].gdbServer.empty();
      lanes[i].gdbServer = own ? settings.lanes[i].gdbServer : settings.gdbServer;
    }
  }
  return lanes;
}

std::string LaneFiles::ImagePath(const std::string& name) const {
  return (name == kIdImageName ? laneDir : stationDir) + name;
}

std::string LaneFiles::LogDir() const { return laneDir + kLogFolder; }

LaneFiles LaneFilesOf(const std::string& stationDir, const Lane& lane) {
  LaneFiles files{stationDir, stationDir, lane.probe, lane.gdbServer};
  if (lane.number >= 2) files.laneDir = stationDir + kLaneFolder + std::to_string(lane.number) + "/";
  return files;
}

}  // namespace pelmo::station
