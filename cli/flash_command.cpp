// pelmo-cli flash HEXNAME: one flash loader attempt on a HEX file of the station folder.
#include <iostream>
#include <memory>
#include <string>

#include "cli/cli_context.h"
#include "platform/interrupt.h"

namespace pelmo::cli {
namespace {

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("flash", "Flash one HEX file of the station folder through pelmo.sh (one attempt)");
  auto hexName = std::make_shared<std::string>();
  sub->add_option("HEXNAME", *hexName, "File name of the HEX file in the station folder")->required();
  return [&ctx, hexName]() {
    // The name is relative to the station folder and must stay inside it.
    if (hexName->find('/') != std::string::npos) {
      std::cerr << "flash: HEXNAME is a file name in the station folder, without a folder" << std::endl;
      return 2;
    }
    TerminalUi ui(ctx.programName);
    const auto opened = ctx.OpenLockedStation(ui);
    if (!opened.station) return 2;
    auto& station = opened.station;
    platform::CatchTerminationSignals();
    const bool passed = station->FlashOnce(*hexName).passed();
    if (const int sig = platform::InterruptSignal(); sig != 0) return 128 + sig;
    return passed ? 0 : 1;
  };
});

}  // namespace
}  // namespace pelmo::cli
