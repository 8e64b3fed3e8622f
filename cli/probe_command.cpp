// pelmo-cli probe: reads the chip identity through the probe, so a line engineer can check a
// fixture without burning anything.
#include <iostream>

#include "cli/cli_context.h"
#include "probe/probe_session.h"
#include "station/ports.h"

namespace pelmo::cli {
namespace {

// Takes the locked folder, runs one chip identity request in a probe session and judges the
// returned session in stages: driver loaded, probe open, read succeeded. The first stage that
// fails ends the command with 1, while a folder that does not open gives 2.
const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("probe", "Read the chip identity through the probe set in pelmo.toml (its driver, or its GDB server)");
  return [&ctx]() {
    const auto folder = ctx.OpenLockedFolder();
    if (!folder) return 2;
    const station::Settings& settings = folder->settings;
    const probe::ProbeSession read = station::ProbeOf(settings)->Session(probe::ChipIdentityRequest());
    if (!read.bound()) {
      std::cerr << "probe: cannot load the probe driver " << settings.probeDriver << ": " << read.driverError
                << std::endl;
      return 1;
    }
    if (!read.open()) {
      std::cerr << "probe: no probe open" << (read.driverError.empty() ? "" : ": " + read.driverError) << std::endl;
      return 1;
    }
    // Printed before the read result is checked, so this line also appears on stdout when the read
    // failed; a script must go by the exit code.
    std::cout << "CHIP ID:" << probe::ChipIdText(read) << std::endl;
    if (read.readResult != 0) {
      std::cerr << "probe: reading the chip identity failed (" << read.readResult << ")"
                << (read.driverError.empty() ? "" : ": " + read.driverError) << std::endl;
      return 1;
    }
    return 0;
  };
});

}  // namespace
}  // namespace pelmo::cli
