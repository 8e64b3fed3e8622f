// pelmo-cli doctor: checks the station's set-up, one line per check. Exit 0 when every check
// passes, 1 otherwise.
#include <iostream>
#include <memory>

#include <toml++/toml.h>

#include "cli/cli_context.h"
#include "station/doctor.h"

namespace pelmo::cli {
namespace {

void PrintChecks(const std::vector<station::Check>& checks) {
  for (const auto& c : checks) {
    std::cout << (c.passed ? "✔ " : "✘ ") << c.what << ": " << c.detail << (c.next.empty() ? "" : " → " + c.next) << "\n";
  }
  std::cout << std::flush;
}

// Unlike the text form, which drops the arrow when there is no next step, each object keeps its
// "next" key, then empty.
void PrintChecksJson(const std::vector<station::Check>& checks) {
  toml::array list;
  for (const auto& c : checks) list.push_back(toml::table{{"check", c.what}, {"ok", c.passed}, {"detail", c.detail}, {"next", c.next}});
  std::cout << toml::json_formatter{list} << std::endl;
}

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("doctor", "Check the settings, data folder, record, server, products, probes, batch "
                                     "file, templates and disk space");
  // Shared because the factory returns before parsing: the flag is written later, and the runner's
  // copy of the pointer keeps the bool alive until it is read.
  auto json = std::make_shared<bool>(false);
  sub->add_flag("--json", *json, "Print the checks as one JSON list");
  // The context is held by reference, so the station folder is read when the command runs, after
  // the global options are parsed.
  return [&ctx, json]() {
    const auto checks = station::CheckStation(ctx.stationDir);
    if (*json) {
      PrintChecksJson(checks);
    } else {
      PrintChecks(checks);
    }
    // Either output form ends in the same exit code; an empty list gives 0.
    for (const auto& c : checks) {
      if (!c.passed) return 1;
    }
    return 0;
  };
});

}  // namespace
}  // namespace pelmo::cli
