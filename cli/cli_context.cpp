#include "cli/cli_context.h"

#include <iostream>

#include "station/data_folder.h"

namespace pelmo::cli {

void TerminalUi::AppendLog(const std::string& line) { std::cout << line << std::endl; }

void TerminalUi::ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon) {
  const std::string& shown = caption.empty() ? m_programName : caption;
  m_boxCaptions.push_back(shown);
  m_boxTexts.push_back(text);
  std::cerr << shown << ": " << text << std::endl;
}

void TerminalUi::ShowAppMessage(const std::string& text) { ShowMessage(text, "", station::BoxIcon::Warning); }

void TerminalUi::CatalogueChanged(const std::vector<std::string>& items, int) { m_catalogue = items; }

bool CliContext::LoadSettings(station::Settings& out) const {
  const auto result = station::LoadStationSettings(stationDir);
  for (const auto& warning : result.warnings) std::cerr << "settings: " << warning << std::endl;
  if (!result.ok()) {
    std::cerr << "settings: " << result.error << std::endl;
    return false;
  }
  out = result.settings;
  return true;
}

std::unique_ptr<station::Station> CliContext::MakeStation(const station::Settings& settings,
                                                          TerminalUi& ui) const {
  station::StationOptions options;
  options.exeDir = stationDir;
  options.settings = settings;
  return std::make_unique<station::Station>(std::move(options), ui);
}

std::unique_ptr<platform::FolderLock> CliContext::LockStationFolder(const station::Settings& settings) const {
  const std::string dataDir = station::DataDirOf(stationDir, settings);
  if (const auto problem = station::PrepareDataFolder(dataDir)) {
    std::cerr << station::Render(*problem) << std::endl;
    return nullptr;
  }
  auto lock = std::make_unique<platform::FolderLock>(dataDir);
  if (lock->held()) return lock;
  if (lock->busy()) {
    std::cerr << station::Render({station::TextId::FolderInUse, {dataDir}}) << std::endl;
  } else {
    std::cerr << "cannot open the station folder " << dataDir << std::endl;
  }
  return nullptr;
}

CliContext::LockedStation CliContext::OpenLockedStation(TerminalUi& ui) const {
  LockedStation opened;
  station::Settings settings;
  if (!LoadSettings(settings)) return opened;
  opened.lock = LockStationFolder(settings);
  if (opened.lock) opened.station = MakeStation(settings, ui);
  return opened;
}

std::vector<CommandFactory>& Commands() {
  static std::vector<CommandFactory> commands;
  return commands;
}

bool RegisterCommand(CommandFactory factory) {
  Commands().push_back(std::move(factory));
  return true;
}

}  // namespace pelmo::cli
