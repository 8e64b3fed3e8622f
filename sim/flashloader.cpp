// The simulated flash programming tool: flashloader HEX LOG [PROBE_SN] programs HEX into the
// device of the probe PROBE_SN (PELMO_SIM_PROBES), or of the default probe (PELMO_SIM_TARGET), and
// writes its report to LOG. Every failure writes a line containing "Error", except the faults
// that act out a loader whose report looks good.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "sim/device_file.h"
#include "sim/fault_counter.h"
#include "sim/flash_programmer.h"
#include "sim/number_arg.h"
#include "sim/probe_list.h"
#include "text/hex_text.h"
#include "text/intel_hex.h"

namespace pelmo::sim {
namespace {

using Clock = std::chrono::steady_clock;

/// A hung loader, or the child a loader leaves behind, gives up after this long: far beyond the
/// station's 30 s, but not forever.
constexpr auto kHangTime = std::chrono::minutes(10);

/// How long a loader that went to the background waits before it programs the device.
constexpr auto kBackgroundDelay = std::chrono::milliseconds(300);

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
  /// A forked child must not close the parent's report through its own copy of the stream.
  void Abandon() { m_file = nullptr; }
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

/// Where the loader programs: the device file of the probe it was given, or of the default probe.
struct Destination {
  std::string target;  ///< Device file; empty when none is known.
  std::string error;   ///< Why there is no device; empty when there is one.
};

[[nodiscard]] Destination FindDestination(const std::optional<std::string>& serialText) {
  if (!serialText) {
    const std::string target = Env("PELMO_SIM_TARGET");
    if (target.empty()) return {"", "no device: PELMO_SIM_TARGET is not set"};
    return {target, ""};
  }
  const auto serial = ParseDecimal(*serialText);
  if (!serial) return {"", "no device: probe serial number \"" + *serialText + "\" is not a decimal number"};
  const ProbeList list = ProbesFromEnvironment();
  if (!list.error.empty()) return {"", "no device: " + list.error};
  const auto probe = FindProbe(list, *serial);
  if (!probe) return {"", "no device: no probe with serial number " + std::to_string(*serial)};
  return {probe->target, ""};
}

/// Detaches a forked child from the loader's output, so that nobody waiting for the end of that
/// output waits for the child.
void QuietChild() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  ::close(null);
}

/// The lines of a finished good run.
void ReportSuccess(Report& report, const FlashPlan& plan, Clock::time_point started) {
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", elapsed.count());
  report.Line("Pages erased: " + std::to_string(plan.pages.size()));
  report.Line("Bytes programmed: " + std::to_string(plan.bytes));
  report.Line(std::string("Elapsed time: ") + seconds);
  report.Line("O.K.");
}

/// A loader killed partway: the first half of the pages written, the next one erased only.
[[noreturn]] void DieHalfway(Report& report, const std::string& target, const FlashPlan& plan) {
  const std::size_t whole = plan.pages.size() / 2;
  std::size_t done = 0;
  for (const auto& [address, content] : plan.pages) {
    if (done > whole) break;
    const std::vector<std::uint8_t> erased(kPageSize, kErased);
    static_cast<void>(WriteMemory(target, address, done < whole ? content : erased));
    char line[64];
    std::snprintf(line, sizeof line, "Page 0x%08X %s", address, done < whole ? "programmed" : "erased");
    report.Line(line);
    ++done;
  }
  ::raise(SIGKILL);
  std::abort();  // not reached: SIGKILL cannot be caught
}

int Run(const std::string& hexPath, const std::string& logPath,
        const std::optional<std::string>& serialText) {
  const Destination destination = FindDestination(serialText);
  const std::string& target = destination.target;
  // Each per-device fault is taken only when the run reaches it, so a run ended by an earlier
  // one leaves the later counters for later runs.
  const auto fault = [&target](Fault f) { return !target.empty() && TakeFault(target, f); };

  if (Flag("PELMO_SIM_LOADER_CRASH") || fault(Fault::kCrash)) ::raise(SIGKILL);
  if (Flag("PELMO_SIM_LOADER_EMPTY_LOG") || fault(Fault::kEmptyLog)) {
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

  const bool globalHang = Flag("PELMO_SIM_LOADER_HANG");
  if (globalHang || fault(Fault::kHang)) {
    report.Line("Connecting to target...");
    std::this_thread::sleep_for(kHangTime);
    return report.Fail(std::string("loader hung and gave up (") +
                       (globalHang ? "PELMO_SIM_LOADER_HANG" : "simulated fault, hang") + ")");
  }
  const auto speed = SpeedKibs();
  if (!speed) return report.Fail("PELMO_SIM_LOADER_SPEED_KIBS is not a whole number above 0");

  if (!destination.error.empty()) return report.Fail(destination.error);
  if (Flag("PELMO_SIM_PROBE_ABSENT") || fault(Fault::kProbeAbsent)) {
    return report.Fail("no device: no probe connected");
  }
  ChipId chipId{};
  if (const DeviceError error = ReadMemory(target, kChipIdAddress, chipId);
      error != DeviceError::kNone) {
    return report.Fail("no device: " + target + ": " + std::string(DeviceErrorText(error)));
  }
  report.Line("Device: RSL10 at " + Masked(target) + ", chip id " + text::HexText(chipId));

  if (fault(Fault::kFail)) return report.Fail("programming failed (simulated fault, fail-next)");

  const text::HexContent content = text::ReadHexFile(hexPath);
  if (content.error.kind != text::HexErrorKind::kNone) {
    return report.Fail(text::DescribeHexError(content.error));
  }
  const FlashPlan plan = PlanFlash(content.chunks);
  if (!plan.error.empty()) return report.Fail(plan.error);

  report.Line("Erasing and programming " + std::to_string(plan.pages.size()) + " page(s)...");
  if (fault(Fault::kExitNonzero)) {
    ReportSuccess(report, plan, started);
    return 1;
  }
  if (fault(Fault::kDieHalfway)) DieHalfway(report, target, plan);
  if (fault(Fault::kBackground)) {
    // The parent's report ends well at once; the device is programmed only later, by a child
    // in the same process group.
    const pid_t child = ::fork();
    if (child == 0) {
      report.Abandon();
      QuietChild();
      std::this_thread::sleep_for(kBackgroundDelay);
      ::_exit(ProgramFlash(target, plan) == DeviceError::kNone ? 0 : 1);
    }
    if (child < 0) return report.Fail("cannot fork the background loader");
    report.Line("O.K.");
    return 0;
  }

  const auto pagePause = *speed == 0 ? std::chrono::duration<double>(0)
                                     : std::chrono::duration<double>(2.0 / *speed);
  const DeviceError error = ProgramFlash(target, plan, [pagePause] {
    if (pagePause.count() > 0) std::this_thread::sleep_for(pagePause);
  });
  if (error != DeviceError::kNone) {
    return report.Fail("writing the device failed: " + std::string(DeviceErrorText(error)));
  }
  ReportSuccess(report, plan, started);

  if (fault(Fault::kLeaveChild)) {
    const pid_t child = ::fork();
    if (child == 0) {
      report.Abandon();
      QuietChild();
      std::this_thread::sleep_for(kHangTime);
      ::_exit(0);
    }
  }
  return 0;
}

}  // namespace
}  // namespace pelmo::sim

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: flashloader HEX LOG [PROBE_SN]\n");
    return 2;
  }
  return pelmo::sim::Run(argv[1], argv[2],
                         argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt);
}
