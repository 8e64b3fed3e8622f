// pelmo-station-shots: runs the station's window against a station folder, answers its dialogs
// in code, and saves pictures of the login dialog, the window during a burn and after it, and
// the production record's dialog.
// Used by scripts/screenshot under a virtual X display; not part of the station folder.
#include <iostream>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include "app/app_icon.h"
#include "app/dialogs.h"
#include "app/login_dlg.h"
#include "app/pelmo_2_dlg.h"
#include "station/settings.h"

namespace {

using pelmo::app::Durivo2Var;
using pelmo::app::Handler;

bool Save(QWidget& widget, const QDir& folder, const QString& name) {
  const QString path = folder.filePath(name);
  const bool ok = widget.grab().save(path, "PNG");
  std::cout << (ok ? "saved " : "could not save ") << path.toStdString() << std::endl;
  return ok;
}

// Shows the real login dialog, photographs it, and goes on as a guest; boxes are printed.
class ShotDialogs : public pelmo::app::Dialogs {
 public:
  explicit ShotDialogs(QDir folder) : m_folder(std::move(folder)) {}

  void ShowBox(QWidget*, const pelmo::app::BoxRequest& box) override {
    std::cout << "box: " << box.caption.toStdString() << ": " << box.text.toStdString() << std::endl;
  }
  std::optional<pelmo::app::Credentials> AskLogin(QWidget* owner) override {
    pelmo::app::CLoginDlg login(owner);
    login.show();
    QApplication::processEvents();
    ok &= Save(login, m_folder, "login.png");
    return std::nullopt;
  }
  QString AskOpenFile(QWidget*, const pelmo::app::OpenFileRequest&) override { return {}; }
  QString AskSaveFile(QWidget*, const pelmo::app::SaveFileRequest&) override { return {}; }
  void ShowRecords(QDialog& records) override {
    records.show();
    QApplication::processEvents();
    ok &= Save(records, m_folder, "records.png");
    recordsShot = true;
  }
  void ShowAbout(QWidget*) override {}

  bool ok = true;
  bool recordsShot = false;

 private:
  QDir m_folder;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setWindowIcon(pelmo::app::AppIcon());

  QCommandLineParser parser;
  const QCommandLineOption stationDirOption("station-dir", "Station folder.", "DIR");
  const QCommandLineOption outOption("out", "Folder for the pictures.", "DIR");
  parser.addOption(stationDirOption);
  parser.addOption(outOption);
  parser.process(application);
  if (!parser.isSet(stationDirOption) || !parser.isSet(outOption)) {
    std::cerr << "usage: pelmo-station-shots --station-dir DIR --out DIR" << std::endl;
    return 2;
  }

  QDir out(parser.value(outOption));
  if (!out.mkpath(".")) {
    std::cerr << "cannot create " << out.path().toStdString() << std::endl;
    return 1;
  }
  std::string stationDir = QFile::encodeName(parser.value(stationDirOption)).toStdString();
  if (stationDir.back() != '/') stationDir += '/';
  const auto settings = pelmo::station::LoadSettings(stationDir + pelmo::station::kSettingsFileName);
  if (!settings.ok()) {
    std::cerr << "settings: " << settings.error << std::endl;
    return 1;
  }

  ShotDialogs dialogs(out);
  pelmo::station::StationOptions options;
  options.exeDir = stationDir;
  options.settings = settings.settings;
  Durivo2Var window(std::move(options), dialogs, QStringLiteral("pelmo-station"));

  bool burnShot = false;
  int flashing = 0;
  int exitCode = 1;
  QObject::connect(&window, &Durivo2Var::progressShown, [&](int step) {
    // The second loader run (the ID image, or a retry): the bar stands half-way.
    if (step == static_cast<int>(pelmo::station::BurnStep::Flashing) && ++flashing == 2) {
      burnShot = true;
      dialogs.ok &= Save(window, out, "burning.png");
    }
  });
  QObject::connect(&window, &Durivo2Var::handlerFinished, [&](int handler) {
    if (handler == static_cast<int>(Handler::Login)) {
      window.findChild<QPushButton*>("button1000")->click();
    } else if (handler == static_cast<int>(Handler::Burn)) {
      dialogs.ok &= Save(window, out, "after-burn.png");
      window.findChild<QAction*>("actionRecords")->trigger();
      exitCode = dialogs.ok && burnShot && dialogs.recordsShot ? 0 : 1;
      window.close();
    }
  });
  QTimer::singleShot(120000, &window, [&] {
    std::cerr << "the burn did not end within 120 s" << std::endl;
    window.close();
  });

  window.OnInitDialog();
  window.show();
  application.exec();
  return exitCode;
}
