#include "station/settings.h"

#include <system_error>

#include <toml++/toml.h>

namespace pelmo::station {
namespace {

// A key that is present must hold text; anything else would silently fall back to a default
// and send the station to the wrong server or driver.
bool ReadText(const toml::table& root, std::string_view path, std::string& out, std::string& error) {
  const auto node = root.at_path(path);
  if (!node) return true;
  if (const auto* s = node.as_string()) {
    out = s->get();
    return true;
  }
  const auto& src = node.node()->source();
  error = std::string(path) + " must be a text (line " + std::to_string(src.begin.line) + ")";
  return false;
}

}  // namespace

SettingsResult LoadSettings(const std::filesystem::path& file) {
  SettingsResult result;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return result;

  toml::table root;
  try {
    root = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    result.error = file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                   std::string(e.description());
    return result;
  }

  Settings& s = result.settings;
  std::string error;
  const bool ok = ReadText(root, "server.base_url", s.serverBaseUrl, error) &&
                  ReadText(root, "server.ca_file", s.caFile, error) &&
                  ReadText(root, "guest.user", s.guestUser, error) &&
                  ReadText(root, "guest.password", s.guestPassword, error) &&
                  ReadText(root, "probe.driver", s.probeDriver, error) &&
                  ReadText(root, "test.user", s.testUser, error) &&
                  ReadText(root, "record.path", s.recordPath, error);
  if (!ok) result.error = file.string() + ": " + error;
  return result;
}

}  // namespace pelmo::station
