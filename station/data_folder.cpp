#include "station/data_folder.h"

#include <filesystem>
#include <system_error>

#include "platform/shared_folder.h"

namespace pelmo::station {

std::optional<OperatorText> PrepareDataFolder(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  const std::string why = platform::FolderNotWritable(dataDir);
  if (why.empty()) return std::nullopt;
  return OperatorText{TextId::DataFolderNotWritable, {dataDir, why}};
}

}  // namespace pelmo::station
