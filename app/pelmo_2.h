#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "app/dialogs.h"

namespace pelmo::app {

/// The application's start-up: reads the options and the settings, then shows the main window
/// modally. The program ends when the main window closes.
class Cpelmo2App {
 public:
  /// `dialogs` shows the window's dialogs; `programName` is the caption of every box.
  Cpelmo2App(Dialogs& dialogs, QString programName);

  /// Runs the station with the program's arguments (`--station-dir DIR`, `--trace`) and gives
  /// the exit code: 0 when the window has closed, 1 for unreadable settings, 2 for bad options.
  [[nodiscard]] int InitInstance(const QStringList& arguments);

  /// Answers bad options, --help and --version before any display is opened (a line PC's
  /// console has none): the exit code, or nothing when the window is to start.
  [[nodiscard]] static std::optional<int> AnswerWithoutWindow(int& argc, char** argv);

 private:
  Dialogs& m_dialogs;
  QString m_programName;
};

}  // namespace pelmo::app
