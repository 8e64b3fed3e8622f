/*
 * Adds the login options to a subcommand and, once the command line is parsed, gives the station a
 * user name and password. Without --user the station is left as it is. Otherwise the first
 * password source that was given decides, and an unreadable --password-file ends the search
 * instead of falling through to the next one.
 */
#include "cli/credentials.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace pelmo::cli {
namespace {

// Reads one line from the terminal with echo off, so the password is never shown.
std::optional<std::string> PromptWithoutEcho(const std::string& user) {
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return std::nullopt;
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::cerr << "Password for " << user << ": " << std::flush;
  // TCSAFLUSH drops input typed before the prompt, so it can't end up in the password.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  std::string line;
  // The result is kept, not acted on yet, so echo is restored after a failed read too.
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cerr << std::endl;
  if (!read) return std::nullopt;
  return line;
}

}  // namespace

// The options write into `args` during parsing, so it must outlive this call; `burn` holds it in a
// shared_ptr.
void AddCredentialOptions(CLI::App& sub, CredentialArgs& args) {
  auto* user = sub.add_option("--user", args.user, "Login user name");
  auto* password = sub.add_option("--password", args.password,
                                  "Login password (visible to other users of this PC; prefer --password-file)");
  auto* file = sub.add_option("--password-file", args.passwordFile, "File whose first line is the login password");
  auto* guest = sub.add_flag("--guest", args.guest, "Log in with the guest account of pelmo.toml (the default)");
  password->needs(user);
  file->needs(user);
  password->excludes(file);
  guest->excludes(user)->excludes(password)->excludes(file);
}

std::optional<std::string> ResolvePassword(const CLI::App& sub, const CredentialArgs& args) {
  if (sub.count("--password") > 0) return args.password;
  if (sub.count("--password-file") > 0) {
    std::ifstream in(args.passwordFile);
    std::string line;
    // An empty file fails here, while one holding just a line break gives an empty password.
    if (!in || !std::getline(in, line)) {
      std::cerr << "cannot read a password from " << args.passwordFile << std::endl;
      return std::nullopt;
    }
    // getline strips only "\n": a file saved with "abc\r\n" yields "abc\r", cut here to "abc".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* env = std::getenv("PELMO_PASSWORD")) return std::string(env);
  if (::isatty(STDIN_FILENO) != 0) {
    if (auto typed = PromptWithoutEcho(args.user)) return typed;
  }
  std::cerr << "--user needs a password: --password-file FILE, PELMO_PASSWORD, or a terminal to type it on"
            << std::endl;
  return std::nullopt;
}

bool UseCredentials(const CLI::App& sub, const CredentialArgs& args, station::Station& station) {
  if (sub.count("--user") == 0) return true;
  const auto password = ResolvePassword(sub, args);
  if (!password) return false;
  station.SetCredentials(args.user, *password);
  return true;
}

}  // namespace pelmo::cli
