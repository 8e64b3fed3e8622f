#include "station/station_folder.h"

#include <filesystem>
#include <system_error>

#include "record/identity.h"
#include "record/record.h"
#include "station/data_folder.h"
#include "station/station_files.h"
#include "station/texts.h"

namespace pelmo::station {

StationPlace PlaceOf(const std::string& stationDir, const Settings& settings, const std::string& dataDir) {
  StationPlace place;
  place.dataDir = dataDir.empty() ? DataDirOf(stationDir, settings) : dataDir;
  const std::string recordFile = RecordFileIn(place.dataDir, settings);
  place.recordLocation = settings.recordUrl.empty() ? recordFile : settings.recordUrl;
  place.recordName = settings.recordUrl.empty() ? recordFile : record::RedactUrl(settings.recordUrl);
  place.stationName = record::StationName(place.dataDir);
  return place;
}

StationFolder OpenStationFolder(const std::string& stationDir, bool lock, FolderProblem& problem) {
  StationFolder folder;
  folder.stationDir = stationDir;
  if (!folder.stationDir.empty() && folder.stationDir.back() != '/') folder.stationDir += '/';
  problem = {};
  auto loaded = LoadStationSettings(folder.stationDir);
  folder.warnings = std::move(loaded.warnings);
  if (!loaded.ok()) {
    problem = {FolderProblem::Kind::Settings, loaded.error, std::nullopt};
    return folder;
  }
  folder.settings = std::move(loaded.settings);
  // Without the file every setting is a default, the server's address among them: said at once,
  // so that "无法连接服务器" later is not the only clue.
  if (loaded.file.empty()) folder.settingsNote = OperatorText{TextId::NoSettingsFile, {folder.stationDir + kSettingsFileName}};
  static_cast<StationPlace&>(folder) = PlaceOf(folder.stationDir, folder.settings);
  if (!lock) return folder;

  if (const auto unwritable = PrepareDataFolder(folder.dataDir)) {
    problem = {FolderProblem::Kind::NotWritable, Render(*unwritable), unwritable};
    return folder;
  }
  // One station per folder it writes into: a second one would mix two devices' images and logs.
  folder.lock = std::make_unique<platform::FolderLock>(folder.dataDir);
  if (!folder.lock->held()) {
    if (folder.lock->busy()) {
      const OperatorText inUse{TextId::FolderInUse, {folder.dataDir}};
      problem = {FolderProblem::Kind::InUse, Render(inUse), inUse};
    } else {
      problem = {FolderProblem::Kind::Unopenable, "cannot open the station folder " + folder.dataDir, std::nullopt};
    }
    folder.lock.reset();
  }
  return folder;
}

}  // namespace pelmo::station
