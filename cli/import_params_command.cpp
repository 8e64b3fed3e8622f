// pelmo-cli import-params FILE: builds the fitting-parameter image from a parameter file.
// Exit 0: image written, every block well-formed; 1: image written after at least one
// "格式不对" box; 2: nothing written.
#include <algorithm>
#include <memory>
#include <string>

#include "cli/cli_context.h"

namespace pelmo::cli {
namespace {

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("import-params", "Build dst_q58_parameters.hex from a parameter file");
  auto file = std::make_shared<std::string>();
  sub->add_option("FILE", *file, "Parameter file (for example Q57parameters.txt)")->required();
  return [&ctx, file]() {
    station::Settings settings;
    if (!ctx.LoadSettings(settings)) return 2;
    TerminalUi ui(ctx.programName);
    auto station = ctx.MakeStation(settings, ui);
    if (!station->ImportParameters(*file)) return 2;
    const auto& captions = ui.boxCaptions();
    const bool formatBoxShown = std::find(captions.begin(), captions.end(), "格式不对") != captions.end();
    return formatBoxShown ? 1 : 0;
  };
});

}  // namespace
}  // namespace pelmo::cli
