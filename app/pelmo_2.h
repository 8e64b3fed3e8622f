#pragma once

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

 private:
  Dialogs& m_dialogs;
  QString m_programName;
};

}  // namespace pelmo::app
