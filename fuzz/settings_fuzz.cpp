// The settings reader on any pelmo.toml text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "station/settings.h"

using pelmo::fuzz::Require;

namespace {

// Both ends count as in range: 0 and 24 * 3600 * 1000 = 86,400,000 ms.
bool InRange(std::chrono::milliseconds ms) { return ms.count() >= 0 && ms.count() <= 24LL * 3600 * 1000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pelmo::fuzz::AsText(data, size);
  const pelmo::station::SettingsResult result = pelmo::station::ParseSettings(text, "pelmo.toml");

  if (!result.ok()) {
    // The settings are not looked at after an error; only the message is checked.
    Require(result.error.starts_with("pelmo.toml"), "an error names the file");
    return 0;
  }
  for (const std::string& warning : result.warnings) Require(warning.starts_with("pelmo.toml"), "a warning names the file");

  const pelmo::station::Timing& t = result.settings.timing;
  // A time is checked only if it is listed here, so a new field in Timing has to be added by hand.
  for (const auto ms : {t.loaderTimeout, t.firstPause, t.secondPause, t.formConnect, t.downloadConnect, t.receiveStall,
                        t.formTotal, t.downloadTotal}) {
    Require(InRange(ms), "accepted times lie between 0 and a day");
  }
  return 0;
}
