#include "app/pelmo_2.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <QCommandLineParser>
#include <QFile>

#include "app/pelmo_2_dlg.h"
#include "app/translation.h"
#include "platform/exe_path.h"
#include "platform/folder_lock.h"
#include "platform/shared_folder.h"
#include "platform/trace.h"
#include "station/data_folder.h"
#include "station/settings.h"
#include "station/station.h"

namespace pelmo::app {

Cpelmo2App::Cpelmo2App(Dialogs& dialogs, QString programName)
    : m_dialogs(dialogs), m_programName(std::move(programName)) {}

int Cpelmo2App::InitInstance(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Q58 programming station"));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption stationDirOption(QStringLiteral("station-dir"),
                                            QStringLiteral("Station folder (default: the folder of this program)."),
                                            QStringLiteral("DIR"));
  const QCommandLineOption traceOption(QStringLiteral("trace"),
                                       QStringLiteral("Write the debug trace to stderr (also PELMO_TRACE=1)."));
  // The version of the about box and of pelmo-cli --version.
  const QCommandLineOption versionOption(QStringLiteral("version"),
                                         QStringLiteral("Show the program's version and exit."));
  parser.addOption(stationDirOption);
  parser.addOption(traceOption);
  parser.addOption(versionOption);
  if (!parser.parse(arguments)) {
    std::cerr << parser.errorText().toStdString() << std::endl;
    return 2;
  }
  if (parser.isSet(helpOption)) {
    std::cout << parser.helpText().toStdString();
    return 0;
  }
  if (parser.isSet(versionOption)) {
    std::cout << "pelmo-station " PELMO_VERSION << std::endl;
    return 0;
  }

  std::string stationDir = parser.isSet(stationDirOption)
                               ? QFile::encodeName(parser.value(stationDirOption)).toStdString()
                               : platform::ExecutableDir();
  if (!stationDir.empty() && stationDir.back() != '/') stationDir += '/';

  const char* env = std::getenv("PELMO_TRACE");
  if (parser.isSet(traceOption) || (env && std::string_view(env) == "1")) {
    platform::SetTraceSink([](std::string_view s) { std::cerr << s << std::flush; });
  }

  // A malformed settings file stops the station before the window opens: running with the
  // defaults would talk to the wrong server or probe.
  const auto settings = station::LoadStationSettings(stationDir);
  if (!settings.ok()) {
    std::cerr << "settings: " << settings.error << std::endl;
    m_dialogs.ShowBox(nullptr, {QString::fromStdString(settings.error), m_programName,
                                station::BoxIcon::Warning, true});
    return 1;
  }

  // The window's settings: its language, and a start key that names a key. A pedal that does
  // nothing would only be found on the line.
  const StartKey startKey = ParseStartKey(settings.settings.startKey);
  QString uiError = startKey.error;
  if (uiError.isEmpty()) uiError = InstallTranslation(settings.settings.language);
  if (!uiError.isEmpty()) {
    const QString error = QFile::decodeName(QByteArray::fromStdString(stationDir + station::kSettingsFileName)) + ": " + uiError;
    std::cerr << "settings: " << error.toStdString() << std::endl;
    m_dialogs.ShowBox(nullptr, {error, m_programName, station::BoxIcon::Warning, true});
    return 1;
  }

  // One station per folder it writes into: a second one would mix two devices' images and logs.
  const std::string dataDir = station::DataDirOf(stationDir, settings.settings);
  // Every operator of the data folder's group must be able to replace what this one writes.
  platform::ShareCreatedFilesWithGroup();
  if (const auto problem = station::PrepareDataFolder(dataDir)) {
    const QString why = RenderText(*problem);
    std::cerr << why.toStdString() << std::endl;
    m_dialogs.ShowBox(nullptr, {why, m_programName, station::BoxIcon::Warning, true});
    return 1;
  }
  const platform::FolderLock folderLock(dataDir);
  if (!folderLock.held()) {
    const QString why = folderLock.busy() ? RenderText({station::TextId::FolderInUse, {dataDir}})
                                          : QString::fromStdString("cannot open the station folder " + dataDir);
    std::cerr << why.toStdString() << std::endl;
    m_dialogs.ShowBox(nullptr, {why, m_programName, station::BoxIcon::Warning, true});
    return 1;
  }

  station::StationOptions options;
  options.exeDir = stationDir;
  options.settings = settings.settings;
  Durivo2Var window(std::move(options), m_dialogs, m_programName);
  for (const auto& warning : settings.warnings) {
    std::cerr << "settings: " << warning << std::endl;
    window.AddStartNote("settings: " + warning);
  }
  window.DoModal();
  return 0;
}

}  // namespace pelmo::app
