#include "app/pelmo_2.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <QApplication>
#include <QCommandLineParser>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>
#include <QCoreApplication>
#include <QFile>

#include "app/pelmo_2_dlg.h"
#include "app/translation.h"
#include "platform/exe_path.h"
#include "platform/folder_lock.h"
#include "platform/interrupt.h"
#include "platform/shared_folder.h"
#include "platform/trace.h"
#include "station/data_folder.h"
#include "station/heartbeat.h"
#include "station/settings.h"
#include "station/station.h"
#include "station/station_folder.h"

namespace pelmo::app {

Cpelmo2App::Cpelmo2App(Dialogs& dialogs, QString programName)
    : m_dialogs(dialogs), m_programName(std::move(programName)) {}

namespace {

// The window's command line: one parser for the answers given without a display and for the start.
struct StartOptions {
  QCommandLineParser parser;
  QCommandLineOption help = parser.addHelpOption();
  QCommandLineOption stationDir{QStringLiteral("station-dir"),
                                QStringLiteral("Station folder (default: the folder of this program)."),
                                QStringLiteral("DIR")};
  QCommandLineOption trace{QStringLiteral("trace"), QStringLiteral("Write the debug trace to stderr (also PELMO_TRACE=1).")};
  // The version of the about box and of pelmo-cli --version.
  QCommandLineOption version{QStringLiteral("version"), QStringLiteral("Show the program's version and exit.")};

  StartOptions() {
    parser.setApplicationDescription(QStringLiteral("Q58 programming station"));
    parser.addOption(stationDir);
    parser.addOption(trace);
    parser.addOption(version);
  }
};

// Bad options, --help and --version: the exit code once answered; nothing when the window starts.
std::optional<int> AnswerOptions(StartOptions& options, const QStringList& arguments) {
  if (!options.parser.parse(arguments)) {
    std::cerr << options.parser.errorText().toStdString() << std::endl;
    return 2;
  }
  if (options.parser.isSet(options.help)) {
    std::cout << options.parser.helpText().toStdString();
    return 0;
  }
  if (options.parser.isSet(options.version)) {
    std::cout << "pelmo-station " PELMO_VERSION << std::endl;
    return 0;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> Cpelmo2App::AnswerWithoutWindow(int& argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  StartOptions options;
  // Options of the window system itself (-platform ...) are known only to the application
  // object: the start judges them.
  if (!options.parser.parse(arguments)) return std::nullopt;
  const bool answers = options.parser.isSet(options.help) || options.parser.isSet(options.version);
  if (!answers) return std::nullopt;
  // The help text names the program through the application object; one without a window system.
  const QCoreApplication core(argc, argv);
  return AnswerOptions(options, arguments);
}

int Cpelmo2App::InitInstance(const QStringList& arguments) {
  StartOptions start;
  if (const auto answered = AnswerOptions(start, arguments)) return *answered;
  const QCommandLineParser& parser = start.parser;
  const QCommandLineOption& stationDirOption = start.stationDir;
  const QCommandLineOption& traceOption = start.trace;

  std::string stationDir = parser.isSet(stationDirOption)
                               ? QFile::encodeName(parser.value(stationDirOption)).toStdString()
                               : platform::ExecutableDir();
  if (!stationDir.empty() && stationDir.back() != '/') stationDir += '/';

  const char* env = std::getenv("PELMO_TRACE");
  if (parser.isSet(traceOption) || (env && std::string_view(env) == "1")) {
    platform::SetTraceSink([](std::string_view s) { std::cerr << s << std::flush; });
  }

  // A malformed settings file stops the station before the window opens: running with the
  // defaults would talk to the wrong server or probe. The folder it writes into is locked for
  // the window's whole life.
  // Every operator of the data folder's group must be able to replace what this one writes.
  platform::ShareCreatedFilesWithGroup();
  station::FolderProblem problem;
  const station::StationFolder folder = station::OpenStationFolder(stationDir, true, problem);
  if (problem.kind == station::FolderProblem::Kind::Settings) {
    std::cerr << "settings: " << problem.text << std::endl;
    m_dialogs.ShowBox(nullptr, {QString::fromStdString(problem.text), m_programName, station::BoxIcon::Warning, true});
    return 1;
  }
  const station::Settings& settings = folder.settings;

  // The window's settings: its language, and a start key that names a key. A pedal that does
  // nothing would only be found on the line.
  const StartKey startKey = ParseStartKey(settings.startKey);
  QString uiError = startKey.error;
  if (uiError.isEmpty()) uiError = InstallTranslation(settings.language);
  if (!uiError.isEmpty()) {
    const QString error = QFile::decodeName(QByteArray::fromStdString(stationDir + station::kSettingsFileName)) + ": " + uiError;
    std::cerr << "settings: " << error.toStdString() << std::endl;
    m_dialogs.ShowBox(nullptr, {error, m_programName, station::BoxIcon::Warning, true});
    return 1;
  }

  if (problem.kind != station::FolderProblem::Kind::None) {
    const QString why = problem.words ? RenderText(*problem.words) : QString::fromStdString(problem.text);
    std::cerr << why.toStdString() << std::endl;
    m_dialogs.ShowBox(nullptr, {why, m_programName, station::BoxIcon::Warning, true});
    return 1;
  }

  station::StationOptions options;
  options.exeDir = stationDir;
  options.settings = settings;
  options.place = folder;
  Durivo2Var window(std::move(options), m_dialogs, m_programName);
  for (const auto& warning : folder.warnings) {
    std::cerr << "settings: " << warning << std::endl;
    window.AddStartNote("settings: " + warning);
  }
  if (folder.settingsNote) {
    std::cerr << station::Render(*folder.settingsNote) << std::endl;
    window.AddStartNote(RenderText(*folder.settingsNote).toStdString());
  }
  // SIGTERM, SIGINT and SIGHUP end the window as they end the CLI: a running burn stops its
  // loader and ends interrupted (its row says so), then the window closes with 128 + the signal.
  platform::CatchTerminationSignals();
  QSocketNotifier ending(platform::InterruptFd(), QSocketNotifier::Read);
  // Asked again until the window is gone: a dialog may be open (the login at start, a box), and
  // the window may not be shown yet, or waits for a running burn to end.
  QTimer closing;
  closing.setInterval(100);
  QObject::connect(&closing, &QTimer::timeout, &window, [&window] {
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != &window) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      } else {
        modal->close();
      }
    }
    if (window.isVisible()) window.close();  // a dialog closes through reject(), which waits for a running burn
  });
  QObject::connect(&ending, &QSocketNotifier::activated, &window, [&ending, &closing] {
    ending.setEnabled(false);
    closing.start();
  });
  // The line dashboard sees the station running for as long as its window is open.
  const station::HeartbeatWriter heartbeat(station::HeartbeatOf(folder));
  window.DoModal();
  if (const int sig = platform::InterruptSignal(); sig != 0) return 128 + sig;
  return 0;
}

}  // namespace pelmo::app
