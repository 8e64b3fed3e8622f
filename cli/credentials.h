#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "station/station.h"

namespace pelmo::cli {

/// The login options of `login` and `burn`.
struct CredentialArgs {
  std::string user;
  std::string password;
  std::string passwordFile;
  bool guest = false;
};

/// Adds --user, --password, --password-file and --guest to a subcommand.
void AddCredentialOptions(CLI::App& sub, CredentialArgs& args);

/// The password for --user, without putting it on the command line: --password (kept for
/// scripts), else the first line of --password-file, else PELMO_PASSWORD, else a prompt without
/// echo when stdin is a terminal. Nothing, after saying why on stderr, when none gives one.
[[nodiscard]] std::optional<std::string> ResolvePassword(const CLI::App& sub, const CredentialArgs& args);

/// Gives the station the credentials of --user and its password, or leaves the guest account.
/// False, after saying why on stderr, when --user has no password to go with it.
[[nodiscard]] bool UseCredentials(const CLI::App& sub, const CredentialArgs& args, station::Station& station);

}  // namespace pelmo::cli
