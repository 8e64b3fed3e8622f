// The simulated flash programming tool: flashloader HEX LOG programs HEX into the device of
// PELMO_SIM_TARGET and writes its report to LOG. Every failure writes a line containing "Error".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "sim/device_file.h"
#include "sim/fail_counter.h"
#include "sim/flash_programmer.h"
#include "sim/number_arg.h"
#include "text/hex_text.h"
#include "text/intel_hex.h"

namespace pelmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

/// A hung loader gives up after this long: far beyond the station's 30 s, but not forever.
constexpr auto kHangTime = std::chrono::minutes(10);

[[nodiscard]] std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

[[nodiscard]] bool Flag(const char* name) { return Env(name) == "1"; }

/// The loader's report file; each line reaches the disk at once, so that a hung or killed
/// loader leaves what it had written.
class Report {
 public:
  explicit Report(const std::string& path) : m_file(std::fopen(path.c_str(), "w")) {}
  ~Report() {
    if (m_file) std::fclose(m_file);
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  [[nodiscard]] bool is_open() const { return m_file != nullptr; }
  void Line(const std::string& text) {
    std::fprintf(m_file, "%s\n", text.c_str());
    std::fflush(m_file);
  }
  /// Reports a failure; the marker "Error" is what the station looks for.
  int Fail(const std::string& reason) {
    Line("Error: " + reason);
    return 1;
  }

 private:
  std::FILE* m_file;
};

/// Echoed paths must not carry the failure marker into a good report.
[[nodiscard]] std::string Masked(std::string text) {
  for (std::size_t at = text.find("Error"); at != std::string::npos; at = text.find("Error", at)) {
    text[at] = 'e';
  }
  return text;
}

/// The programming speed in KiB/s; 0 for instant, nullopt when the setting is not a number > 0.
[[nodiscard]] std::optional<std::uint32_t> SpeedKibs() {
  const std::string text = Env("PELMO_SIM_LOADER_SPEED_KIBS");
  if (text.empty()) return 0u;
  const auto value = ParseNumber(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

int Run(const std::string& hexPath, const std::string& logPath) {
  if (Flag("PELMO_SIM_LOADER_CRASH")) ::raise(SIGKILL);
  if (Flag("PELMO_SIM_LOADER_EMPTY_LOG")) {
    return Report(logPath).is_open() ? 0 : 2;
  }

  const auto started = Clock::now();
  Report report(logPath);
  if (!report.is_open()) {
    std::perror(("flashloader: cannot write the log " + logPath).c_str());
    return 2;
  }
  report.Line("Simulated flash loader for RSL10 (SWD)");
  report.Line("File: " + Masked(hexPath));

  if (Flag("PELMO_SIM_LOADER_HANG")) {
    report.Line("Connecting to target...");
    std::this_thread::sleep_for(kHangTime);
    return report.Fail("loader hung and gave up (PELMO_SIM_LOADER_HANG)");
  }
  const auto speed = SpeedKibs();
  if (!speed) return report.Fail("PELMO_SIM_LOADER_SPEED_KIBS is not a whole number above 0");

  const std::string target = Env("PELMO_SIM_TARGET");
  if (target.empty()) return report.Fail("no device: PELMO_SIM_TARGET is not set");
  if (Flag("PELMO_SIM_PROBE_ABSENT")) return report.Fail("no device: no probe connected");
  ChipId chipId{};
  if (const DeviceError error = ReadMemory(target, kChipIdAddress, chipId);
      error != DeviceError::kNone) {
    return report.Fail("no device: " + target + ": " + std::string(DeviceErrorText(error)));
  }
  report.Line("Device: RSL10 at " + Masked(target) + ", chip id " + text::HexText(chipId));

  if (TakeFailure(target)) return report.Fail("programming failed (simulated fault, fail-next)");

  const text::HexContent content = text::ReadHexFile(hexPath);
  if (content.error.kind != text::HexErrorKind::kNone) {
    return report.Fail(text::DescribeHexError(content.error));
  }
  const FlashPlan plan = PlanFlash(content.chunks);
  if (!plan.error.empty()) return report.Fail(plan.error);

  report.Line("Erasing and programming " + std::to_string(plan.pages.size()) + " page(s)...");
  const auto pagePause = *speed == 0 ? std::chrono::duration<double>(0)
                                     : std::chrono::duration<double>(2.0 / *speed);
  const DeviceError error = ProgramFlash(target, plan, [pagePause] {
    if (pagePause.count() > 0) std::this_thread::sleep_for(pagePause);
  });
  if (error != DeviceError::kNone) {
    return report.Fail("writing the device failed: " + std::string(DeviceErrorText(error)));
  }

  const std::chrono::duration<double> elapsed = Clock::now() - started;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", elapsed.count());
  report.Line("Pages erased: " + std::to_string(plan.pages.size()));
  report.Line("Bytes programmed: " + std::to_string(plan.bytes));
  report.Line(std::string("Elapsed time: ") + seconds);
  report.Line("O.K.");
  return 0;
}

}  // namespace
}  // namespace pelmo::sim

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flashloader HEX LOG\n");
    return 2;
  }
  return pelmo::sim::Run(argv[1], argv[2]);
}
