// pelmo-cli probes: the probes on USB, so a line engineer can fill the [[lane]] tables.
#include <iostream>

#include "cli/cli_context.h"
#include "probe/probe_session.h"

namespace pelmo::cli {
namespace {

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("probes", "List the probes attached over USB: serial number, product, nickname");
  return [&ctx]() {
    station::Settings settings;
    if (!ctx.LoadSettings(settings)) return 2;
    // The driver serves one caller at a time in a process; another station process may list too.
    const probe::ProbeListing listing = probe::ListProbes(settings.probeDriver);
    if (!listing.bound || !listing.listable) {
      std::cerr << "probes: " << (listing.bound ? "" : "cannot load the probe driver " + settings.probeDriver + ": ")
                << listing.error << std::endl;
      return 1;
    }
    std::cout << "serial\tproduct\tnickname\n";
    for (const auto& p : listing.probes) std::cout << p.serial << '\t' << p.product << '\t' << p.nickname << '\n';
    std::cout << std::flush;
    return 0;
  };
});

}  // namespace
}  // namespace pelmo::cli
