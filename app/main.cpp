// pelmo-station: the line operator's window.
#include <QApplication>
#include <QString>

#include "app/app_icon.h"
#include "app/dialogs.h"
#include "app/pelmo_2.h"
#include "platform/exe_path.h"

int main(int argc, char** argv) {
  if (const auto answered = pelmo::app::Cpelmo2App::AnswerWithoutWindow(argc, argv)) return *answered;
  // Takes Qt's own options such as -platform out of argv, so arguments() below gives InitInstance
  // only the rest.
  QApplication application(argc, argv);
  QApplication::setWindowIcon(pelmo::app::AppIcon());
  // Declared before app, which keeps a reference to it and is destroyed first.
  pelmo::app::ModalDialogs dialogs;
  pelmo::app::Cpelmo2App app(dialogs, QString::fromStdString(pelmo::platform::ProgramName()));
  return app.InitInstance(QApplication::arguments());
}
