// pelmo-cli models: the model names of the last catalogue, one a line, for scripts and the
// shell's completion.
#include <iostream>

#include "cli/cli_context.h"

namespace pelmo::cli {
namespace {

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("models", "List the models whose product files the last login downloaded");
  return [&ctx]() {
    station::Settings s;
    if (!ctx.LoadSettings(s)) return 2;
    station::StationOptions options;
    options.exeDir = ctx.stationDir;
    options.dataDir = station::DataDirOf(ctx.stationDir, s);
    options.settings = s;
    for (const auto& model : station::DownloadedModels(options)) std::cout << model << "\n";
    std::cout << std::flush;
    return 0;
  };
});

}  // namespace
}  // namespace pelmo::cli
