// pelmo-cli login: the login step without a window; prints the catalogue.
#include <iostream>
#include <string>

#include "cli/cli_context.h"

namespace pelmo::cli {
namespace {

// Counts the products the login step could not fetch, from the lines it writes.
class LoginUi : public TerminalUi {
 public:
  using TerminalUi::TerminalUi;
  void AppendLog(const std::string& line) override {
    TerminalUi::AppendLog(line);
    if (line.rfind("下载失败:", 0) == 0 || line.rfind("没有下载地址:", 0) == 0) ++missing;
  }
  int missing = 0;
};

struct LoginArgs {
  std::string user;
  std::string password;
  bool guest = false;
};

const bool kRegistered = RegisterCommand([](CLI::App& app, CliContext& ctx, CLI::App*& sub) -> CommandRunner {
  sub = app.add_subcommand("login", "Log in, list the products and download their HEX files");
  auto args = std::make_shared<LoginArgs>();
  auto* user = sub->add_option("--user", args->user, "User name");
  auto* password = sub->add_option("--password", args->password, "Password");
  auto* guest = sub->add_flag("--guest", args->guest, "Log in with the guest account of pelmo.toml (the default)");
  user->needs(password);
  password->needs(user);
  guest->excludes(user)->excludes(password);
  return [&ctx, args, user]() {
    station::Settings settings;
    if (!ctx.LoadSettings(settings)) return 2;
    LoginUi ui(ctx.programName);
    auto station = ctx.MakeStation(settings, ui);
    if (user->count() > 0) station->SetCredentials(args->user, args->password);
    station->OnLogin();
    for (const auto& item : ui.catalogue()) std::cout << item << "\n";
    std::cout << std::flush;
    return !ui.catalogue().empty() && ui.missing == 0 && ui.boxTexts().empty() ? 0 : 1;
  };
});

}  // namespace
}  // namespace pelmo::cli
