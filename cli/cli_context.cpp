/*
 * Turns the station's callbacks into terminal output and opens station folders for the
 * subcommands. Log lines, boxes and questions share one writer, which lets an attached status line
 * make room for them. Opening a locked station starts with the folder; if that fails, the caller
 * gets an empty result and must test its station pointer. Subcommands put their factories into one
 * shared list during static initialisation.
 */
#include "cli/cli_context.h"

#include <iostream>

#include "cli/status_line.h"

namespace pelmo::cli {

void TerminalUi::WriteLine(std::ostream& stream, const std::string& line) {
  const auto write = [&] { stream << line << std::endl; };
  // The status line is borrowed: `burn` sets the pointer back to null before its StatusLine is
  // destroyed, or later lines would go through a dead object.
  if (m_status) {
    m_status->Around(write);
  } else {
    write();
  }
}

void TerminalUi::AppendLog(const std::string& line) { WriteLine(*m_log, line); }

void TerminalUi::ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon) {
  const std::string& shown = caption.empty() ? m_programName : caption;
  m_boxCaptions.push_back(shown);
  m_boxTexts.push_back(text);
  WriteLine(std::cerr, shown + ": " + text);
}

void TerminalUi::Progress(const station::ProgressEvent& event) {
  if (m_status) m_status->Update(event);
  if (onProgress) onProgress(event);
}

// Nothing is read from stdin: the answer was fixed beforehand by AnswerQuestionsWith, so a
// scripted run doesn't block here.
bool TerminalUi::Confirm(const station::OperatorText& question) {
  WriteLine(std::cerr, m_programName + ": " + station::Render(question) + (m_yes ? " yes (--reserialise)" : " no (give --reserialise for yes)"));
  return m_yes;
}

// Goes through the virtual ShowMessage, so a lane's prefix is added here too; the empty caption
// becomes the program name.
void TerminalUi::ShowAppMessage(const std::string& text) { ShowMessage(text, "", station::BoxIcon::Warning); }

void TerminalUi::CatalogueChanged(const std::vector<std::string>& items, int) { m_catalogue = items; }

bool CliContext::LoadSettings(station::Settings& out, std::string* file) const {
  const auto result = station::LoadStationSettings(stationDir);
  // Set before the error check, so the caller learns which file was malformed; `out` changes only
  // on success.
  if (file) *file = result.file;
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

std::unique_ptr<station::Station> CliContext::MakeStation(const station::StationFolder& folder, TerminalUi& ui) const {
  station::StationOptions options;
  options.exeDir = folder.stationDir;
  options.settings = folder.settings;
  options.place = folder;
  return std::make_unique<station::Station>(std::move(options), ui);
}

std::optional<station::StationFolder> CliContext::OpenFolder(bool lock) const {
  station::FolderProblem problem;
  auto folder = station::OpenStationFolder(stationDir, lock, problem);
  for (const auto& warning : folder.warnings) std::cerr << "settings: " << warning << std::endl;
  if (folder.settingsNote) std::cerr << station::Render(*folder.settingsNote) << std::endl;
  if (problem.kind != station::FolderProblem::Kind::None) {
    std::cerr << (problem.kind == station::FolderProblem::Kind::Settings ? "settings: " : "") << problem.text << std::endl;
    return std::nullopt;
  }
  return folder;
}

CliContext::LockedStation CliContext::OpenLockedStation(TerminalUi& ui, bool beat) const {
  LockedStation opened;
  auto folder = OpenLockedFolder();
  if (!folder) return opened;
  if (beat) opened.heartbeat = std::make_unique<station::HeartbeatWriter>(station::HeartbeatOf(*folder));
  // Moved into the result, else the lock would go with `folder` on return. Members are destroyed
  // in reverse order: heartbeat, station, then lock.
  opened.lock = std::move(folder->lock);
  opened.station = MakeStation(*folder, ui);
  return opened;
}

std::vector<CommandFactory>& Commands() {
  // Built on the first call, so registration works whichever file's static initialisers run first.
  static std::vector<CommandFactory> commands;
  return commands;
}

bool RegisterCommand(CommandFactory factory) {
  Commands().push_back(std::move(factory));
  return true;
}

}  // namespace pelmo::cli
