// pelmo-cli import-params FILE: builds the fitting-parameter image from a parameter file.
// Exit 0: image written, every block well-formed; 1: a block was malformed, so nothing was
// written and an earlier image is gone; 2: nothing written for another reason.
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
    TerminalUi ui(ctx.programName);
    const auto opened = ctx.OpenLockedStation(ui);
    if (!opened.station) return 2;
    const station::ImportReport report = opened.station->ImportParameters(*file);
    if (report.written()) return 0;
    return report.malformed() ? 1 : 2;
  };
});

}  // namespace
}  // namespace pelmo::cli
