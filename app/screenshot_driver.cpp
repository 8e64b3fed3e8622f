// pelmo-station-shots: runs the station's window against a station folder, answers its dialogs
// in code, and saves pictures of the login dialog, the window during a burn and after it, the
// result panel in its three states at the default size and at 1400 x 900, and the production
// record's dialog with the day's chart. A station of several lanes instead: the lanes mid-burn
// and when every lane has finished. With --language en the same in English.
// Used by scripts/screenshot under a virtual X display; not part of the station folder.
#include <iostream>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QEventLoop>
#include <QTimer>

#include "app/app_icon.h"
#include "app/dialogs.h"
#include "app/login_dlg.h"
#include "app/pelmo_2_dlg.h"
#include "app/production_chart.h"
#include "app/record_dlg.h"
#include "app/result_panel.h"
#include "app/translation.h"
#include "station/heartbeat.h"
#include "station/settings.h"
#include "station/station_folder.h"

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
  ShotDialogs(QDir folder, QString prefix) : m_folder(std::move(folder)), m_prefix(std::move(prefix)) {}

  void ShowBox(QWidget*, const pelmo::app::BoxRequest& box) override {
    std::cout << "box: " << box.caption.toStdString() << ": " << box.text.toStdString() << std::endl;
  }
  bool AskYesNo(QWidget*, const pelmo::app::BoxRequest& box) override {
    std::cout << "question: " << box.caption.toStdString() << ": " << box.text.toStdString() << " (no)" << std::endl;
    return false;
  }
  std::optional<pelmo::app::Credentials> AskLogin(QWidget* owner) override {
    pelmo::app::CLoginDlg login(owner);
    login.show();
    QApplication::processEvents();
    ok &= Save(login, m_folder, m_prefix + "login.png");
    return std::nullopt;
  }
  QString AskOpenFile(QWidget*, const pelmo::app::OpenFileRequest&) override { return {}; }
  QString AskSaveFile(QWidget*, const pelmo::app::SaveFileRequest&) override { return {}; }
  void ShowRecords(QDialog& records) override {
    records.show();
    // The day's chart is read off the UI thread: the picture waits for it.
    if (auto* dlg = qobject_cast<pelmo::app::CRecordDlg*>(&records)) {
      QEventLoop wait;
      QObject::connect(dlg->chart(), &pelmo::app::ProductionChart::refreshed, &wait, &QEventLoop::quit);
      QTimer::singleShot(10000, &wait, &QEventLoop::quit);
      wait.exec();
    }
    QApplication::processEvents();
    ok &= Save(records, m_folder, m_prefix + "records.png");
    recordsShot = true;
  }
  void ShowAbout(QWidget*) override {}

  bool ok = true;
  bool recordsShot = false;

 private:
  QDir m_folder;
  QString m_prefix;
};

// A unit flashed whose read-back differs: the simulated line has no knob that lets a burn get
// that far and then differ, so the panel is shown this report.
pelmo::station::BurnReport NotVerifiedReport(int serial) {
  pelmo::station::BurnReport report;
  report.outcome = pelmo::station::BurnOutcome::NotVerified;
  report.serial = serial;
  report.failure = pelmo::station::BurnFailure{pelmo::station::FailureStep::Verify, "dst_foo.hex", 0, pelmo::station::FailureCode::IdMismatch,
                                               "the ID area does not hold this unit's ID"};
  return report;
}

// The next unit on the simulated line: a fresh device with a chip of its own at the device path
// the driver reads, so that no picture shows a unit burned again.
bool NextUnit(const std::string& stationDir) {
  const QByteArray device = qgetenv("PELMO_SIM_TARGET");
  if (device.isEmpty()) return true;
  const int status = QProcess::execute(QString::fromStdString(stationDir + "sim/pelmo-sim"),
                                       {QStringLiteral("new-device"), QString::fromLocal8Bit(device)});
  if (status != 0) std::cerr << "pelmo-sim new-device failed (" << status << ")" << std::endl;
  return status == 0;
}

// Today's counts are read off the UI thread after each burn: a picture waits for them.
void WaitForTodayCounts(Durivo2Var& window) {
  QEventLoop wait;
  QObject::connect(&window, &Durivo2Var::todayCountsShown, &wait, &QEventLoop::quit);
  QTimer::singleShot(10000, &wait, &QEventLoop::quit);
  wait.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setWindowIcon(pelmo::app::AppIcon());

  QCommandLineParser parser;
  const QCommandLineOption stationDirOption("station-dir", "Station folder.", "DIR");
  const QCommandLineOption outOption("out", "Folder for the pictures.", "DIR");
  const QCommandLineOption languageOption("language", "The window's language (zh_CN, en).", "LANGUAGE", "zh_CN");
  parser.addOption(stationDirOption);
  parser.addOption(outOption);
  parser.addOption(languageOption);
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

  const std::string language = parser.value(languageOption).toStdString();
  if (const QString error = pelmo::app::InstallTranslation(language); !error.isEmpty()) {
    std::cerr << error.toStdString() << std::endl;
    return 1;
  }
  const bool english = language != pelmo::app::kSourceLanguage;
  const QString prefix = english ? QStringLiteral("%1-").arg(parser.value(languageOption)) : QString();

  ShotDialogs dialogs(out, prefix);
  pelmo::station::StationOptions options;
  options.exeDir = stationDir;
  options.settings = settings.settings;
  Durivo2Var window(std::move(options), dialogs, QStringLiteral("pelmo-station"));
  // As the window's program does: the dashboard's pictures show the station's and lanes' names.
  pelmo::station::FolderProblem problem;
  const pelmo::station::StationFolder folder = pelmo::station::OpenStationFolder(stationDir, false, problem);
  const pelmo::station::HeartbeatWriter heartbeat(pelmo::station::HeartbeatOf(folder));

  bool burnShot = false;
  int flashing = 0;
  int burns = 0;
  int exitCode = 1;
  auto* panel = window.findChild<pelmo::app::ResultPanel*>("resultPanel");
  auto* burnButton = window.findChild<QPushButton*>("button1000");
  const int lanes = static_cast<int>(window.lanePanels().size());

  // Every lane burns at once: a picture once each lane has started flashing, and one when all
  // have finished. (Both live as long as the window's signals may come.)
  const QString name = prefix + QStringLiteral("lanes%1-").arg(lanes);
  int finished = 0;
  if (lanes > 1) {
    QObject::connect(&window, &Durivo2Var::progressShown, [&](int step) {
      if (burnShot || step != static_cast<int>(pelmo::station::BurnStep::Flashing) || ++flashing < lanes) return;
      burnShot = true;
      dialogs.ok &= Save(window, out, name + "burning.png");
    });
    QObject::connect(&window, &Durivo2Var::handlerFinished, [&](int handler) {
      if (handler == static_cast<int>(Handler::Login)) burnButton->click();
    });
    QObject::connect(&window, &Durivo2Var::laneFinished, [&] {
      if (++finished < lanes) return;
      WaitForTodayCounts(window);
      QApplication::processEvents();
      dialogs.ok &= Save(window, out, name + "finished.png");
      exitCode = dialogs.ok && burnShot ? 0 : 1;
      window.close();
    });
  } else {
    QObject::connect(&window, &Durivo2Var::progressShown, [&](int step) {
      // The second loader run (the ID image, or a retry): the bar stands half-way.
      if (burns == 0 && step == static_cast<int>(pelmo::station::BurnStep::Flashing) && ++flashing == 2) {
        burnShot = true;
        dialogs.ok &= Save(window, out, prefix + "burning.png");
      }
    });
    // The tour: a verified unit, then one whose loader writes an empty log every time (three
    // attempts, then red), at the default size and again at 1400 x 900.
    QObject::connect(&window, &Durivo2Var::handlerFinished, [&](int handler) {
      if (handler == static_cast<int>(Handler::Login)) {
        dialogs.ok &= NextUnit(stationDir);
        burnButton->click();
        return;
      }
      if (handler != static_cast<int>(Handler::Burn)) return;
      ++burns;
      WaitForTodayCounts(window);
      const QString size = burns > 2 ? QStringLiteral("large-") : QString();
      if (burns % 2 == 1) {
        dialogs.ok &= Save(window, out, prefix + size + "after-burn.png");
        qputenv("PELMO_SIM_LOADER_EMPTY_LOG", "1");
        dialogs.ok &= NextUnit(stationDir);
        burnButton->click();
        return;
      }
      qunsetenv("PELMO_SIM_LOADER_EMPTY_LOG");
      dialogs.ok &= Save(window, out, prefix + size + "result-failed.png");
      if (burns == 2) {
        panel->ShowReport(NotVerifiedReport(window.findChild<QLineEdit*>("edit1002")->text().toInt()));
        dialogs.ok &= Save(window, out, prefix + "result-not-verified.png");
        window.resize(1400, 900);
        QApplication::processEvents();
        dialogs.ok &= NextUnit(stationDir);
        burnButton->click();
        return;
      }
      window.findChild<QAction*>("actionRecords")->trigger();
      exitCode = dialogs.ok && burnShot && dialogs.recordsShot ? 0 : 1;
      window.close();
    });
  }
  QTimer::singleShot(300000, &window, [&] {
    std::cerr << "the burns did not end within 300 s" << std::endl;
    window.close();
  });

  window.OnInitDialog();
  window.show();
  application.exec();
  return exitCode;
}
