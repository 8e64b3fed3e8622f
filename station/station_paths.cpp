/*
 * Turns a station's options into the paths it reads and writes and into complete loader jobs.
 * DataPath is the base for whatever lies in the data folder; template and batch lookups add the
 * station and share folders as fallbacks. The listing, the link check and the loader jobs build on
 * these lookups, so they agree on where a file is. Nothing is cached or created here: each call
 * looks at the disk anew, and its answer holds only for that moment.
 */
#include "station/station_paths.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/shared_folder.h"
#include "station/station.h"
#include "station/station_files.h"

namespace pelmo::station {
namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file. Links are followed, so a link to a regular file counts as one.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string ShareDirOf(const std::string& exeDir) {
  // The ".." parts are resolved on the text alone, without the disk: "/usr/lib/pelmo-station/"
  // gives "/usr/share/pelmo-station/". The trailing slash survives, so callers can append a name
  // directly.
  return (std::filesystem::path(exeDir) / "../../share/pelmo-station/").lexically_normal().string();
}

std::string DataPath(const StationOptions& options, const std::string& name) {
  // Plain concatenation, so the folder must end with "/". An empty name yields the folder itself,
  // which DownloadedModels and LinkInDataFolder rely on.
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
  // The share copy is taken only when it exists and the station folder has none; with neither
  // present, the station folder's path is returned.
  if (!IsFile(options.exeDir + batch) && IsFile(inShare)) return inShare;
  return options.exeDir + batch;
}

std::vector<FileInUse> FilesInUse(const StationOptions& options) {
  const Settings& s = options.settings;
  std::vector<FileInUse> files{
      {"station folder", options.exeDir},
      {"batch file", BatchPath(options)},
      {"probe driver", s.probeDriver},
      {"ID template", TemplatePath(options, kIdTemplateName)},
      {"parameter template", TemplatePath(options, kParameterTemplateName)},
  };
  if (!s.caFile.empty()) files.push_back({"server CA file", s.caFile});
  files.push_back({"data folder", options.dataDir});
  files.push_back({"products", DataPath(options, "<model>") + kHexExtension});
  files.push_back({"parameter image", DataPath(options, kParameterImageName)});
  for (const Lane& lane : LanesOf(s)) {
    const LaneFiles lf = LaneFilesOf(options.dataDir, lane);
    const std::string who = "lane " + std::to_string(lane.number) + " ";
    files.push_back({who + "ID image", lf.ImagePath(kIdImageName)});
    files.push_back({who + "loader logs", lf.LogDir()});
  }
  // Every burn the record cannot take waits in the journal, a file record's as a shared one's.
  if (s.recordUrl.empty()) files.push_back({"record", RecordFileIn(options.dataDir, s)});
  files.push_back({"record journal", DataPath(options, kPendingRecordName)});
  files.push_back({"record journal note", DataPath(options, kPendingRecordName) + ".units"});
  return files;
}

std::vector<std::string> DownloadedModels(const StationOptions& options) {
  std::vector<std::string> models;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty range, so the result is an empty
  // list.
  for (const auto& entry : std::filesystem::directory_iterator(DataPath(options, ""), ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view ext = kHexExtension;
    // The length test drops a file named just ".hex", which would become a model with an empty
    // name.
    if (!entry.is_regular_file(ec) || name.size() <= ext.size() || !name.ends_with(ext)) continue;
    // The "dst_" prefix covers the written images, but it also hides any product whose name starts
    // that way.
    if (name == kIdTemplateName || name == kParameterTemplateName || name.starts_with("dst_")) continue;
    models.push_back(name.substr(0, name.size() - ext.size()));
  }
  // Directory order is unspecified; sorting keeps the list stable between calls.
  std::sort(models.begin(), models.end());
  return models;
}
std::optional<std::string> LinkInDataFolder(const StationOptions& options, const LaneFiles& lane,
                                            const std::vector<std::string>& images, const std::string& recordPath) {
  const std::string dataDir = DataPath(options, "");
  // The order here decides which link is reported when there are several: folders first, then
  // images and logs, then the records.
  std::vector<std::string> written{lane.laneDir, lane.LogDir()};
  for (const std::string& image : images) {
    written.push_back(lane.ImagePath(image));
    written.push_back(loader::LoaderLogPath(lane.LogDir(), image));
  }
  for (const std::string& record : {recordPath, DataPath(options, kPendingRecordName)}) {
    // SQLite keeps "-wal" and "-shm" files beside a database, so each is checked along with the
    // file itself, for the record and the journal alike.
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
  // The LaneFiles argument selects the overload that knows only the lane; what depends on the
  // settings is filled in below.
  loader::LoaderJob job = LoaderJobFor(lane, hexName, timeout);
  job.batchPath = BatchPath(options);
  job.environment = LoaderEnvironment(options.settings);
  // The loaders give way to the window: the operator's view stays quick while eight lanes burn.
  job.niceness = options.settings.loaderNice;
  job.withheld = SecretEnvironment();
  return job;
}

loader::LoaderJob LoaderJobFor(const StationOptions& options, const std::string& hexName,
                               std::chrono::milliseconds timeout) {
  // Falls back to the station folder as DataPath does, so both name the same folder when no data
  // folder is set.
  return LoaderJobFor(options, LaneFilesOf(options.dataDir.empty() ? options.exeDir : options.dataDir, Lane{}), hexName,
                      timeout);
}

}  // namespace pelmo::station
