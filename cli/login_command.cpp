// pelmo-cli login: the login step without a window; prints the catalogue.
#include <iostream>
#include <string>

#include "cli/cli_context.h"
#include "cli/credentials.h"

namespace pelmo::cli {
namespace {

// Opens the locked station, gives it the credentials and only then runs its login step, whose
// report supplies both the printed catalogue and the exit code.
const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("login", "Log in, list the products and download their HEX files");
  auto args = std::make_shared<CredentialArgs>();
  AddCredentialOptions(*sub, *args);
  return [&ctx, args, sub]() {
    TerminalUi ui(ctx.programName);
    const auto opened = ctx.OpenLockedStation(ui);
    // The order matters: without a station, the short circuit keeps UseCredentials from
    // dereferencing it.
    if (!opened.station || !UseCredentials(*sub, *args, *opened.station)) return 2;
    const station::LoginReport report = opened.station->OnLogin();
    // Printed even when the report is incomplete, which exits 1.
    for (const auto& item : report.catalogue) std::cout << item << "\n";
    std::cout << std::flush;
    return report.complete() ? 0 : 1;
  };
});

}  // namespace
}  // namespace pelmo::cli
