// pelmo-cli test: the diagnostic encoded-ID request with fixed values (no probe, no files).
#include "cli/cli_context.h"

namespace pelmo::cli {
namespace {

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("test", "Run the diagnostic encoded-ID request with the test values");
  return [&ctx]() {
    station::Settings settings;
    if (!ctx.LoadSettings(settings)) return 2;
    TerminalUi ui(ctx.programName);
    auto station = ctx.MakeStation(settings, ui);
    // Only an answer that carries an ID proves the server can issue one.
    return station->OnTest().holdsId ? 0 : 1;
  };
});

}  // namespace
}  // namespace pelmo::cli
