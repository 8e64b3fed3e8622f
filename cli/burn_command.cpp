// pelmo-cli burn: the station's start-up login, then one press of the burn button.
#include <iostream>
#include <optional>

#include <toml++/toml.h>

#include "cli/cli_context.h"

namespace pelmo::cli {
namespace {

// Exit codes of `burn`, as scripts rely on them.
constexpr int kVerified = 0;
constexpr int kFailed = 1;
constexpr int kNotStarted = 2;
constexpr int kNotVerified = 3;

const char* OutcomeName(station::BurnOutcome o) {
  switch (o) {
    case station::BurnOutcome::NotStarted: return "not-started";
    case station::BurnOutcome::IdFailed: return "id-failed";
    case station::BurnOutcome::FlashFailed: return "flash-failed";
    case station::BurnOutcome::NotVerified: return "not-verified";
    case station::BurnOutcome::Verified: return "verified";
  }
  return "unknown";
}

int ExitCode(station::BurnOutcome o) {
  switch (o) {
    case station::BurnOutcome::Verified: return kVerified;
    case station::BurnOutcome::NotVerified: return kNotVerified;
    case station::BurnOutcome::NotStarted: return kNotStarted;
    case station::BurnOutcome::IdFailed:
    case station::BurnOutcome::FlashFailed: return kFailed;
  }
  return kFailed;
}

void PrintJson(const station::BurnReport& r) {
  toml::array images;
  for (const auto& image : r.images) {
    images.push_back(toml::table{{"name", image.name}, {"attempts", image.attempts}, {"flashed", image.flashed}});
  }
  const toml::table out{{"chip_id", r.chipId},
                        {"serial", r.serial},
                        {"encoded_id", r.encodedId},
                        {"images", images},
                        {"verdict", OutcomeName(r.outcome)},
                        {"next_serial", r.nextSerial},
                        {"duration_ms", static_cast<std::int64_t>(r.duration.count())}};
  std::cout << toml::json_formatter{out} << std::endl;
}

void PrintSummary(const station::BurnReport& r) {
  std::cout << "result: " << OutcomeName(r.outcome) << "\n"
            << "next serial: " << r.nextSerial << std::endl;
}

struct BurnArgs {
  std::string model;
  int index = -1;
  int serial = 0;
  bool params = false;
  std::string user;
  std::string password;
  bool guest = false;
  bool json = false;
};

// The model by name or by index in the catalogue; nullopt when there is no such product.
std::optional<int> FindModel(const std::vector<std::string>& items, const BurnArgs& a) {
  if (!a.model.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i] == a.model) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  if (a.index >= 0 && static_cast<std::size_t>(a.index) < items.size()) return a.index;
  return std::nullopt;
}

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  auto args = std::make_shared<BurnArgs>();
  sub = app.add_subcommand("burn", "Log in, select a model and burn one device");
  auto* model = sub->add_option("--model", args->model, "Model name as listed by the server");
  auto* index = sub->add_option("--index", args->index, "Model by its position in the catalogue (0 = first)")
                    ->check(CLI::NonNegativeNumber);
  model->excludes(index);
  sub->add_option("--serial", args->serial, "Serial number of this device (100000-999999)")->required();
  sub->add_flag("--params", args->params, "Burn the fitting-parameter image as well");
  auto* user = sub->add_option("--user", args->user, "Login user name");
  auto* password = sub->add_option("--password", args->password, "Login password");
  auto* guest = sub->add_flag("--guest", args->guest, "Log in with the guest account (the default)");
  user->needs(password);
  password->needs(user);
  guest->excludes(user);
  sub->add_flag("--json", args->json, "Print one JSON object at the end instead of the summary");

  return [&ctx, args, sub]() {
    if (sub->count("--model") == 0 && sub->count("--index") == 0) {
      std::cerr << "burn: give --model NAME or --index I" << std::endl;
      return kNotStarted;
    }
    station::Settings settings;
    if (!ctx.LoadSettings(settings)) return kNotStarted;
    TerminalUi ui(ctx.programName);
    auto station = ctx.MakeStation(settings, ui);
    if (sub->count("--user") > 0) station->SetCredentials(args->user, args->password);

    station->OnLogin();
    const auto selected = FindModel(ui.catalogue(), *args);
    if (!selected) {
      std::cerr << "burn: no such product in the catalogue" << std::endl;
      return kNotStarted;
    }
    station->SelectModel(*selected);
    station->SetSerial(args->serial);
    station->SetBurnParameters(args->params);

    const station::BurnReport report = station->OnBurn();
    if (args->json) {
      PrintJson(report);
    } else {
      PrintSummary(report);
    }
    return ExitCode(report.outcome);
  };
});

}  // namespace
}  // namespace pelmo::cli
