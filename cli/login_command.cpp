// pelmo-cli login: the login step without a window; prints the catalogue.
#include <iostream>
#include <string>

#include "cli/cli_context.h"
#include "cli/credentials.h"

namespace pelmo::cli {
namespace {

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("login", "Log in, list the products and download their HEX files");
  auto args = std::make_shared<CredentialArgs>();
  AddCredentialOptions(*sub, *args);
  return [&ctx, args, sub]() {
    station::Settings settings;
    if (!ctx.LoadSettings(settings)) return 2;
    const auto folderLock = ctx.LockStationFolder();
    if (!folderLock) return 2;
    TerminalUi ui(ctx.programName);
    auto station = ctx.MakeStation(settings, ui);
    if (sub->count("--user") > 0) {
      const auto password = ResolvePassword(*sub, *args);
      if (!password) return 2;
      station->SetCredentials(args->user, *password);
    }
    const station::LoginReport report = station->OnLogin();
    for (const auto& item : report.catalogue) std::cout << item << "\n";
    std::cout << std::flush;
    return report.complete() ? 0 : 1;
  };
});

}  // namespace
}  // namespace pelmo::cli
