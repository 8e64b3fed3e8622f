// pelmo-cli settings: shows the settings file read, the settings the station would use (never
// the guest password) and every file it would read or write.
#include <iostream>
#include <string>

#include "cli/cli_context.h"
#include "record/record.h"
#include "station/station_files.h"

namespace pelmo::cli {
namespace {

// Loads the settings once and prints everything from that one copy: first the folders and the
// single values as "key = value" lines, then a line for each label model and each lane, and last
// the files. The file list comes from FilesInUse, which is given the same settings and folders, so
// it matches the values printed above it. The command opens neither the station nor the production
// record itself.
const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("settings", "Show the settings file read, its settings and every file the station uses");
  return [&ctx]() {
    station::Settings s;
    std::string file;
    // A failed load returns before anything is printed, so stdout never holds a partial list. On
    // success an empty file name means that no settings file was found and the values below are
    // the defaults.
    if (!ctx.LoadSettings(s, &file)) return 2;
    // The guest password shows as eight asterisks whatever its length, and as nothing when it is
    // empty, so a reader can tell set from unset but not how long it is. Durations are printed as
    // bare counts, with the unit carried by the _ms in the key.
    std::cout << "settings file: "
              << (file.empty() ? "none (" + ctx.stationDir + station::kSettingsFileName + " not found: the defaults)" : file)
              << "\n"
              << "station folder: " << ctx.stationDir << "\n"
              << "data folder: " << station::DataDirOf(ctx.stationDir, s) << "\n"
              << "station.config = " << s.configFile << "\n"
              << "loader.batch = " << s.loaderBatch << "\n"
              << "loader.openocd_interface = " << s.openocdInterface << "\n"
              << "loader.nice = " << s.loaderNice << "\n"
              << "server.base_url = " << s.serverBaseUrl << "\n"
              << "server.ca_file = " << s.caFile << "\n"
              << "guest.user = " << s.guestUser << "\n"
              << "guest.password = " << (s.guestPassword.empty() ? "" : "********") << "\n"
              << "probe.kind = " << s.probeKind << "\n"
              << "probe.driver = " << s.probeDriver << "\n"
              << "probe.gdb_server = " << s.gdbServer << "\n"
              << "probe.gdb_deadline_ms = " << s.gdbDeadline.count() << "\n"
              << "test.user = " << s.testUser << "\n"
              << "record.path = " << s.recordPath << "\n"
              // The URI as messages show it: never its password.
              << "record.url = " << (s.recordUrl.empty() ? std::string() : record::RedactUrl(s.recordUrl)) << "\n"
              << "record.wait_ms = " << s.recordWait.count() << "\n"
              << "record.reconnect_ms = " << s.recordReconnect.count() << "\n"
              << "record.reconnect_every_ms = " << s.recordReconnectEvery.count() << "\n"
              << "verify.images = " << (s.verifyImages ? "true" : "false") << "\n"
              << "verify.chip_every_image = " << (s.chipEveryImage ? "true" : "false") << "\n"
              << "ui.start_key = " << s.startKey << "\n"
              << "ui.language = " << s.language << "\n"
              << "ui.scale = " << s.uiScale << "\n"
              << "timing.loader_timeout_ms = " << s.timing.loaderTimeout.count() << "\n"
              << "timing.retry_pauses_ms = [" << s.timing.firstPause.count() << ", " << s.timing.secondPause.count()
              << "]\n"
              << "timing.form_connect_ms = " << s.timing.formConnect.count() << "\n"
              << "timing.download_connect_ms = " << s.timing.downloadConnect.count() << "\n"
              << "timing.receive_stall_ms = " << s.timing.receiveStall.count() << "\n"
              << "timing.form_total_ms = " << s.timing.formTotal.count() << "\n"
              << "timing.download_total_ms = " << s.timing.downloadTotal.count() << "\n"
              << "logs.max_mib = " << s.logs.maxMib << "\n"
              << "logs.keep = " << s.logs.keep << "\n"
              << "label.enabled = " << (s.label.enabled ? "true" : "false") << "\n"
              << "label.printer = " << s.label.printer << "\n"
              << "label.lot = " << s.label.lot << "\n"
              << "label.size_mm = [" << s.label.widthMm << ", " << s.label.heightMm << "]\n";
    for (const auto& m : s.label.models) std::cout << "label.model: name = " << m.name << ", gtin = " << m.gtin << "\n";
    // Lanes are numbered from 1, so s.lanes[0] prints as "lane 1". The probe is optional: an unset
    // one prints "default", which keeps it apart from a probe number of 0. The gdb_server part
    // appears only for a lane that names its own.
    for (std::size_t i = 0; i < s.lanes.size(); ++i) {
      std::cout << "lane " << i + 1 << ": name = " << s.lanes[i].name << ", probe = "
                << (s.lanes[i].probe ? std::to_string(*s.lanes[i].probe) : std::string("default"))
                << (s.lanes[i].gdbServer.empty() ? "" : ", gdb_server = " + s.lanes[i].gdbServer) << "\n";
    }
    // dataDir is derived by the same DataDirOf call as the "data folder" line; if the two came to
    // differ, the listed paths would no longer belong to the folder shown.
    station::StationOptions options;
    options.exeDir = ctx.stationDir;
    options.dataDir = station::DataDirOf(ctx.stationDir, s);
    options.settings = s;
    for (const auto& used : station::FilesInUse(options)) std::cout << "file: " << used.what << ": " << used.path << "\n";
    std::cout << std::flush;
    return 0;
  };
});

}  // namespace
}  // namespace pelmo::cli
