// pelmo-cli: the station core without a window, for line engineers, scripts and the demo.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli_context.h"
#include "platform/exe_path.h"
#include "platform/shared_folder.h"
#include "platform/trace.h"

int main(int argc, char** argv) {
  // Every operator of the data folder's group must be able to replace what this one writes.
  pelmo::platform::ShareCreatedFilesWithGroup();
  CLI::App app{"Q58 programming station, command line"};
  app.require_subcommand(1);
  app.footer("Settings: pelmo.toml in the station folder, or the file its station.config names.");

  pelmo::cli::CliContext ctx;
  std::string stationDir;
  app.add_option("--station-dir", stationDir, "Station folder (default: the folder of this program)");
  app.add_flag("--trace", ctx.trace, "Write the debug trace to stderr (also PELMO_TRACE=1)");
  // The same version as the window's about box and the production record's rows.
  app.set_version_flag("--version", std::string("pelmo-cli ") + PELMO_VERSION, "Show the program's version and exit");

  std::vector<std::pair<CLI::App*, pelmo::cli::CommandRunner>> commands;
  for (auto& add : pelmo::cli::Commands()) {
    CLI::App* sub = nullptr;
    auto run = add(app, ctx, sub);
    commands.emplace_back(sub, std::move(run));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Bad arguments: the command could not start.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  ctx.programName = pelmo::platform::ProgramName();
  ctx.stationDir = stationDir.empty() ? pelmo::platform::ExecutableDir() : stationDir;
  if (!ctx.stationDir.empty() && ctx.stationDir.back() != '/') ctx.stationDir += '/';
  const char* env = std::getenv("PELMO_TRACE");
  if (ctx.trace || (env && std::string(env) == "1")) {
    // Each trace message on a line of its own: log lines share stderr with it (always with --json).
    pelmo::platform::SetTraceSink([](std::string_view s) {
      std::cerr << s;
      if (s.empty() || s.back() != '\n') std::cerr << '\n';
      std::cerr << std::flush;
    });
  }

  for (auto& [sub, run] : commands) {
    if (sub && sub->parsed()) return run();
  }
  return 2;
}
