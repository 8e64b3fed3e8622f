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
  const OperatorText notWritable{TextId::DataFolderNotWritable, {dataDir, why}};
  // The folder's group writes it: the way in is joining that group, which takes a new login.
  if (const auto group = platform::GroupThatWrites(dataDir); group && !platform::InGroup(*group)) {
    return OperatorText{TextId::TwoLines, {}, {notWritable, {TextId::JoinGroupToWrite, {*group}}}};
  }
  return notWritable;
}

}  // namespace pelmo::station
