#include "station/station_paths.h"

#include <filesystem>
#include <system_error>

#include "platform/shared_folder.h"
#include "station/station.h"
#include "station/station_files.h"

namespace pelmo::station {
namespace {

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string ShareDirOf(const std::string& exeDir) {
  return (std::filesystem::path(exeDir) / "../../share/pelmo-station/").lexically_normal().string();
}

std::string DataPath(const StationOptions& options, const std::string& name) {
  return (options.dataDir.empty() ? options.exeDir : options.dataDir) + name;
}

std::string TemplatePath(const StationOptions& options, const std::string& name) {
  const std::string inData = DataPath(options, name);
  for (const std::string& path : {inData, options.exeDir + name, ShareDirOf(options.exeDir) + name}) {
    if (IsFile(path)) return path;
  }
  return inData;
}

std::string BatchPath(const StationOptions& options) {
  const std::string& batch = options.settings.loaderBatch;
  if (!batch.empty() && batch.front() == '/') return batch;
  const std::string inShare = ShareDirOf(options.exeDir) + batch;
  if (!IsFile(options.exeDir + batch) && IsFile(inShare)) return inShare;
  return options.exeDir + batch;
}

std::optional<std::string> LinkInDataFolder(const StationOptions& options, const LaneFiles& lane,
                                            const std::vector<std::string>& images, const std::string& recordPath) {
  const std::string dataDir = DataPath(options, "");
  std::vector<std::string> written{lane.laneDir, lane.LogDir()};
  for (const std::string& image : images) {
    written.push_back(lane.ImagePath(image));
    written.push_back(loader::LoaderLogPath(lane.LogDir(), image));
  }
  for (const std::string& record : {recordPath, DataPath(options, kPendingRecordName)}) {
    for (const char* suffix : {"", "-wal", "-shm"}) written.push_back(record + suffix);
  }
  for (const std::string& path : written) {
    if (auto link = platform::FirstLinkBelow(dataDir, path)) return link;
  }
  return std::nullopt;
}

std::vector<std::string> SecretEnvironment() { return {"PGPASSWORD", "PELMO_PASSWORD"}; }

std::vector<std::string> LoaderEnvironment(const Settings& settings) {
  return {"PELMO_OPENOCD_INTERFACE=" + settings.openocdInterface};
}

loader::LoaderJob LoaderJobFor(const StationOptions& options, const LaneFiles& lane, const std::string& hexName,
                               std::chrono::milliseconds timeout) {
  loader::LoaderJob job = LoaderJobFor(lane, hexName, timeout);
  job.batchPath = BatchPath(options);
  job.environment = LoaderEnvironment(options.settings);
  job.withheld = SecretEnvironment();
  return job;
}

loader::LoaderJob LoaderJobFor(const StationOptions& options, const std::string& hexName,
                               std::chrono::milliseconds timeout) {
  return LoaderJobFor(options, LaneFilesOf(options.dataDir.empty() ? options.exeDir : options.dataDir, Lane{}), hexName,
                      timeout);
}

}  // namespace pelmo::station
