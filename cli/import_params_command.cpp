// pelmo-cli import-params FILE: builds the fitting-parameter image from a parameter file.
// Exit 0: image written, every block well-formed; 1: a block was malformed, so nothing was
// written and an earlier image is gone; 2: nothing written for another reason.
#include <iostream>
#include <memory>
#include <string>

#include "cli/cli_context.h"
#include "platform/file_digest.h"

namespace pelmo::cli {
namespace {

// What the import left in the data folder, so that a script sees which file it may flash.
void SayWhatWasWritten(const station::ImportReport& report, const std::string& parameterFile) {
  if (report.written()) {
    std::cout << "import-params: wrote " << report.imagePath << " from " << parameterFile << " ("
              << params::kParameterBlockCount << " parameter blocks";
    if (const auto digest = platform::DigestFile(report.imagePath)) {
      std::cout << ", " << digest->size << " bytes, sha256 " << digest->sha256;
    }
    std::cout << ")" << std::endl;
    return;
  }
  if (report.malformed()) {
    std::cerr << "import-params: nothing written: a parameter block of " << parameterFile << " is malformed";
    if (report.image.earlierRemoved) std::cerr << "; the earlier " << report.imagePath << " was removed";
    std::cerr << std::endl;
    return;
  }
  std::cerr << "import-params: nothing written" << std::endl;
}

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("import-params", "Build dst_q58_parameters.hex from a parameter file");
  auto file = std::make_shared<std::string>();
  sub->add_option("FILE", *file, "Parameter file (for example Q57parameters.txt)")->required();
  return [&ctx, file]() {
    TerminalUi ui(ctx.programName);
    const auto opened = ctx.OpenLockedStation(ui);
    if (!opened.station) return 2;
    const station::ImportReport report = opened.station->ImportParameters(*file);
    SayWhatWasWritten(report, *file);
    if (report.written()) return 0;
    return report.malformed() ? 1 : 2;
  };
});

}  // namespace
}  // namespace pelmo::cli
