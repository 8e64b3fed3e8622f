#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/folder_lock.h"
#include "station/heartbeat.h"
#include "station/station_folder.h"
#include "station/station.h"
#include "station/station_ui.h"

namespace pelmo::cli {

class StatusLine;

/// Reports of the core on the terminal: log lines to stdout as they are appended (to stderr
/// when stdout holds a JSON document), message boxes to stderr as "<caption>: <text>".
class TerminalUi : public station::StationUi {
 public:
  explicit TerminalUi(std::string programName) : m_programName(std::move(programName)) {}

  /// Log lines go to stderr from now on: stdout is kept for one document.
  void LogToStderr() { m_log = &std::cerr; }
  /// Progress shows on `status` (null: nowhere), and every line is written around it.
  void ShowProgressOn(StatusLine* status) { m_status = status; }

  void ClearLog() override {}
  void AppendLog(const std::string& line) override;
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) override;
  void ShowAppMessage(const std::string& text) override;
  void CatalogueChanged(const std::vector<std::string>& items, int selection) override;
  /// A question is written to stderr with the answer given on the command line.
  bool Confirm(const station::OperatorText& question) override;
  /// The answer to every yes/no question (`burn --reserialise`); no by default.
  void AnswerQuestionsWith(bool yes) { m_yes = yes; }

  /// Captions of every box shown so far, in order.
  [[nodiscard]] const std::vector<std::string>& boxCaptions() const { return m_boxCaptions; }
  /// Texts of every box shown so far, in order.
  [[nodiscard]] const std::vector<std::string>& boxTexts() const { return m_boxTexts; }
  [[nodiscard]] const std::vector<std::string>& catalogue() const { return m_catalogue; }

  /// Extra listener for progress events (for example a summary printer).
  std::function<void(const station::ProgressEvent&)> onProgress;
  void Progress(const station::ProgressEvent& event) override;

 private:
  void WriteLine(std::ostream& stream, const std::string& line);

  std::ostream* m_log = &std::cout;
  bool m_yes = false;
  StatusLine* m_status = nullptr;
  std::string m_programName;
  std::vector<std::string> m_boxCaptions;
  std::vector<std::string> m_boxTexts;
  std::vector<std::string> m_catalogue;
};

/// What every command gets: the global options, settings and a station to run.
struct CliContext {
  std::string stationDir;  ///< --station-dir, or the executable's folder; ends with "/"
  bool trace = false;      ///< --trace or PELMO_TRACE=1
  std::string programName; ///< caption of message boxes: the program's name

  /// Reads the station folder's pelmo.toml (or the file its station.config names); prints the
  /// error and returns false when malformed. `file`, when given, gets the file read (empty: none).
  [[nodiscard]] bool LoadSettings(station::Settings& out, std::string* file = nullptr) const;
  /// Opens the station folder and locks the folder the station writes into (made when missing)
  /// for this process: one station per folder. Nothing, after saying why on stderr, when the
  /// settings are malformed, the folder cannot be written or another station process holds it.
  [[nodiscard]] std::optional<station::StationFolder> OpenLockedFolder() const { return OpenFolder(true); }
  /// Opens the station folder; with `lock` as OpenLockedFolder, else it only reads its settings.
  /// Nothing, after saying why on stderr, when it cannot be opened.
  [[nodiscard]] std::optional<station::StationFolder> OpenFolder(bool lock = false) const;
  /// What a command that writes into the station folder works with.
  struct LockedStation {
    std::unique_ptr<platform::FolderLock> lock;
    std::unique_ptr<station::Station> station;  ///< null when the settings or the lock failed
    std::unique_ptr<station::HeartbeatWriter> heartbeat;  ///< with `beat`: the station's heartbeat while it runs
  };
  /// Reads the settings, locks the station folder and builds the station; said on stderr
  /// when one of them fails.
  /// With `beat`, the station keeps its heartbeat in the record while the object lives.
  [[nodiscard]] LockedStation OpenLockedStation(TerminalUi& ui, bool beat = false) const;
  /// Builds a station over the station folder with the shipped waits.
  [[nodiscard]] std::unique_ptr<station::Station> MakeStation(const station::Settings& settings,
                                                              TerminalUi& ui) const;
  /// Builds a station over an opened station folder, standing where the folder says.
  [[nodiscard]] std::unique_ptr<station::Station> MakeStation(const station::StationFolder& folder, TerminalUi& ui) const;
};

/// Runs a parsed subcommand and gives the program's exit code.
using CommandRunner = std::function<int()>;

/// A subcommand: adds itself to the app and gives what runs it once the whole command line
/// (global options included) has been parsed.
using CommandFactory = std::function<CommandRunner(CLI::App& app, CliContext& ctx, CLI::App*& sub)>;

/// Registers a subcommand; called from static initialisers of the command files.
bool RegisterCommand(CommandFactory factory);

/// Every registered subcommand.
std::vector<CommandFactory>& Commands();

}  // namespace pelmo::cli
