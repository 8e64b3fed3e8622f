// pelmo-soak: one long-lived station burns thousands of simulated units in a row, some of them
// with a fault of the line or of the server, and checks every verdict, the serials, memory,
// descriptors, processes and files left behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <sqlite3.h>

#include "platform/interrupt.h"
#include "probe/probe_session.h"
#include "record/record.h"
#include "sim/device_file.h"
#include "sim/fault_counter.h"
#include "station/station.h"
#include "station/station_files.h"
#include "tools/soak/fault_cases.h"
#include "tools/soak/fillable_disk.h"
#include "tools/soak/hostile_proxy.h"
#include "tools/soak/memory_trend.h"
#include "tools/soak/process_watch.h"
#include "tools/soak/record_lock.h"
#include "tools/soak/record_rows.h"
#include "tools/soak/soak_line.h"

namespace pelmo::soak {
namespace {

using Clock = std::chrono::steady_clock;
using station::BurnOutcome;
using station::BurnReport;

constexpr std::size_t kProblemsShown = 30;

// Memory. The one bounded cache that grows with the units is the record's page cache (the
// station keeps no cache of its own): the warm-up lasts until the record file is larger than
// that cache with room to spare, so every page of it has been filled. The cache is also emptied
// and filled again whenever the station reopens its record (after a write failed), which moves
// resident memory by a few hundred KiB either way; so the slope is judged on the station's own
// heap, the allocator's bytes in use less SQLite's, which only a leak grows. From then on, over
// the second half of the run, it may grow by no more than kSlopeAllowance bytes per unit: a leak
// of 100 bytes per unit fails a run of 10,000 units, a filled or refilled cache does not.
constexpr long kPageCacheKiB = pelmo::record::kSqlitePageCacheKiB;
constexpr std::uintmax_t kWarmRecordBytes = static_cast<std::uintmax_t>(kPageCacheKiB) * 1024 * 5 / 4;
constexpr int kMinWarmUpUnits = 100;
constexpr double kSlopeAllowance = 40.0;
// The fewest units after the warm-up over which a slope is judged: fewer, and a few KiB of
// allocator noise would weigh more than the allowance.
constexpr int kMinSlopeUnits = 1000;
// A run too short for a slope: growth from unit 100 to its end of at most the page cache and this.
constexpr long kShortRunAllowanceKiB = 1024;
// The number of memory samples a run takes, whatever its length.
constexpr std::size_t kMemorySamples = 500;

// The heap in use but SQLite's (its page caches and statements, bounded by its settings).
long StationHeapKiB() { return HeapInUseKiB() - static_cast<long>(sqlite3_memory_used() / 1024); }

#ifdef PELMO_SOAK_LEAK_BYTES
// The soak's own test build: it leaks on purpose after every unit, and its memory check must fail.
void LeakOnPurpose() {
  [[maybe_unused]] static void* volatile lost = nullptr;
  void* block = std::malloc(PELMO_SOAK_LEAK_BYTES);
  if (block) std::memset(block, 0x5A, PELMO_SOAK_LEAK_BYTES);
  lost = block;
}
#endif

/// Bytes of the regular files below `folder` (and of `folder` itself when it is a file).
std::uintmax_t BytesBelow(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder, ec)) return std::filesystem::file_size(folder, ec);
  std::uintmax_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

std::uintmax_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The record's own size, its WAL's pages included: pages times page size, read through a
// connection of its own (at the end, when memory is measured already).
std::optional<std::uintmax_t> RecordBytes(const std::string& path) {
  sqlite3* db = nullptr;
  std::optional<std::uintmax_t> bytes;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", -1, &s,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      bytes = static_cast<std::uintmax_t>(sqlite3_column_int64(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return bytes;
}

std::string KiB(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  return text;
}

struct Options {
  int units = 300;
  std::uint64_t seed = 0;
  double faultRate = 0.05;
  double paramsRate = 0.3;
  int unitLimitS = 120;
  bool keep = false;
  std::string builtStation = PELMO_STATION_DIR;
};

/// A StationUi that keeps only the current press's lines and boxes: a window that ran all day
/// would not hold more either.
class SoakUi : public station::StationUi {
 public:
  void ClearLog() override {
    log.clear();
    boxes.clear();
  }
  void AppendLog(const std::string& line) override { log.push_back(line); }
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon) override {
    boxes.push_back(caption + ": " + text);
  }
  void ShowAppMessage(const std::string& text) override { boxes.push_back(text); }

  std::vector<std::string> log;
  std::vector<std::string> boxes;
};

/// Ends the soak when one press takes far longer than any fault can explain: a hung station.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : m_limit(limit), m_thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Start(std::string what) {
    std::lock_guard lock(m_mutex);
    m_what = std::move(what);
    m_started = Clock::now();
    m_running = true;
    m_changed.notify_all();
  }
  void Stop() {
    std::lock_guard lock(m_mutex);
    m_running = false;
  }

 private:
  void Watch() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
      m_changed.wait_for(lock, std::chrono::seconds(1));
      if (m_running && Clock::now() - m_started > m_limit) {
        std::cerr << "pelmo-soak: HANG: " << m_what << " still running after " << m_limit.count() << " s\n";
        // The loaders' guards end their groups, the trial server ends with the soak.
        std::_Exit(4);
      }
    }
  }

  std::chrono::seconds m_limit;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_running = false;
  std::string m_what;
  Clock::time_point m_started;
  std::thread m_thread;
};

std::string ChipText(std::uint64_t chip) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(chip));
  return text;
}

sim::ChipId ChipBytes(std::uint64_t chip) {
  sim::ChipId bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(chip >> (8 * (7 - i)));
  return bytes;
}

/// What the soak saw, for the summary.
struct Tally {
  int units = 0;
  int presses = 0;
  int reworks = 0;
  int faulted = 0;
  std::map<std::string, int> byCase;        ///< fault case -> units
  std::map<std::string, int> byOutcome;     ///< outcome code -> presses
  std::vector<std::string> problems;
  int problemCount = 0;
  int wrongPresses = 0;                     ///< presses with a verdict or serial not as owed

  void Problem(const std::string& text) {
    ++problemCount;
    if (problems.size() < kProblemsShown) problems.push_back(text);
  }
};

/// One unit's expectations and what the soak knows of it.
struct Press {
  int unit = 0;
  std::uint64_t chip = 0;
  int serial = 0;
  bool params = false;
  const FaultCase* fault = nullptr;  ///< none: a clean press (also the rework after a failure)
  bool rework = false;
  /// The serial the unit's chip must take back (the one a killed station asked for), if any.
  int takesBack = 0;
  /// The serial offered is bound to a unit put aside: the station must move on to the next one.
  bool offeredBound = false;
};

class Soak {
 public:
  Soak(const Options& options, SoakLine& line, HostileProxy& proxy)
      : m_options(options), m_line(line), m_proxy(proxy), m_random(options.seed),
        m_memory(options.units, kMemorySamples), m_heap(options.units, kMemorySamples), m_recordLock(RecordPath()) {
    // Sized before the run, so that the soak's own bookkeeping does not grow its memory.
    m_flashed.resize(static_cast<std::size_t>(options.units) + 1);
    // A unit put aside keeps its serial: at most two serials per unit.
    m_chipOfSerial.assign(static_cast<std::size_t>(options.units) * 2 + 2, 0);
    std::size_t slots = 1024;
    while (slots < static_cast<std::size_t>(options.units) * 4) slots *= 2;
    m_chips.assign(slots, 0);
    m_verified.resize(static_cast<std::size_t>(options.units) + 1);
    // A full disk needs a disk of the station folder's own.
    for (const FaultCase& c : FaultCases()) {
      if (c.around != Around::DiskFull || m_line.disk()) m_cases.push_back(c);
    }
  }

  /// Starts the station and counts serials from its first; false when the line is unusable.
  bool Prepare() {
    if (!WriteCliSettings()) return false;
    if (!StartStation()) return false;
    m_serialFirst = record::kFirstSerial;
    m_serial = m_serialFirst;
    return true;
  }

  /// Starts the station as a front end does (its start, the login, the first model, the
  /// parameters); false when the line is unusable.
  bool StartStation() {
    station::Settings settings;
    settings.serverBaseUrl = m_proxy.baseUrl();
    settings.probeDriver = m_line.stationDir() + "sim/libjlinkarm.so";
    settings.timing.loaderTimeout = std::chrono::milliseconds(1500);
    settings.timing.firstPause = std::chrono::milliseconds(5);
    settings.timing.secondPause = std::chrono::milliseconds(10);
    settings.timing.formTotal = std::chrono::milliseconds(2000);
    station::StationOptions options;
    options.exeDir = m_line.stationDir();
    options.settings = settings;
    m_station = std::make_unique<station::Station>(options, m_ui);
    m_station->OnStart();

    const station::LoginReport login = m_station->OnLogin();
    if (!login.complete() || m_station->productList().empty()) {
      std::cerr << "pelmo-soak: the login did not fetch the catalogue and its products\n";
      return false;
    }
    m_station->SelectModel(0);
    if (!m_station->ImportParameters(m_line.stationDir() + "Q57parameters.txt").written()) {
      std::cerr << "pelmo-soak: the parameter import wrote no image\n";
      return false;
    }
    return true;
  }

  void Run(Tally& tally) {
    Watchdog watchdog(std::chrono::seconds(m_options.unitLimitS));
    const int baselineUnit = std::min(100, std::max(1, m_options.units / 2));
    const int progressEvery = std::max(1, m_options.units / 10);
    m_started = Clock::now();
    for (int unit = 1; unit <= m_options.units && platform::InterruptSignal() == 0; ++unit) {
      Press press;
      press.unit = unit;
      press.chip = NewChip();
      press.params = Draw() < m_options.paramsRate;
      if (Draw() < m_options.faultRate) {
        press.fault = &m_cases[std::uniform_int_distribution<std::size_t>(0, m_cases.size() - 1)(m_random)];
        // The journal of a locked record is sent by the next press: the last unit has none.
        if (press.fault->around == Around::RecordLocked && unit == m_options.units) press.fault = &m_cases.front();
        ++tally.faulted;
        ++tally.byCase[std::string(press.fault->name)];
      }
      if (sim::CreateDevice(m_line.devicePath(), ChipBytes(press.chip)) != sim::DeviceError::kNone) {
        tally.Problem("unit " + std::to_string(unit) + ": cannot make the device file");
        break;
      }
      ++tally.units;

      const bool faulted = press.fault != nullptr;
      watchdog.Start("unit " + std::to_string(unit) + Describe(press));
      if (press.fault && press.fault->around == Around::Killed) {
        KillAndStartAgain(press, tally);
        if (!m_station) break;
      } else {
        const BurnReport kept = BurnOnce(press, tally);
        if (press.fault && LosesJournal(press.fault->around)) LoseJournal(press, kept, tally);
      }
      // A unit that failed before its serial was used is put back and pressed again, as an
      // operator does; the fault is gone by then, so the second press must verify.
      if (press.fault && press.fault->putAside) {
        m_offeredBound = true;
      } else if (press.fault && KeepsSerial(press.fault->outcome) && platform::InterruptSignal() == 0) {
        if (!sim::ClearFaultCounters(m_line.devicePath())) tally.Problem("cannot clear the fault counters");
        press.fault = nullptr;
        press.rework = true;
        ++tally.reworks;
        watchdog.Start("unit " + std::to_string(unit) + " pressed again");
        BurnOnce(press, tally);
      }
      watchdog.Stop();
      if (faulted || unit == 1 || unit % progressEvery == 0) CheckLeftovers(press, tally);

#ifdef PELMO_SOAK_LEAK_BYTES
      LeakOnPurpose();
#endif
      if (unit == baselineUnit) {
        (void)m_proxy.WaitIdle(5000);
        m_baselineUnit = unit;
        m_baselineRss = ResidentKiB();
        m_baselineFds = OpenDescriptors();
      }
      if (m_memory.Due(unit)) {
        (void)m_proxy.WaitIdle(5000);
        m_memory.Add(unit, ResidentKiB());
        m_heap.Add(unit, StationHeapKiB());
        if (m_warmUnit == 0 && unit >= kMinWarmUpUnits && FileBytes(RecordPath()) >= kWarmRecordBytes) m_warmUnit = unit;
      }
      if (unit % progressEvery == 0 || unit == m_options.units) {
        std::cout << "  unit " << unit << "/" << m_options.units << ": " << tally.presses << " presses, "
                  << tally.faulted << " faults, " << tally.problemCount << " problems, RSS " << ResidentKiB()
                  << " KiB, heap " << StationHeapKiB() << " KiB + SQLite " << sqlite3_memory_used() / 1024 << " KiB, " << OpenDescriptors() << " fds, " << UnitsPerMinute(unit) << " units/min\n"
                  << std::flush;
      }
    }
    m_finished = Clock::now();
  }

  /// The closing checks and the summary; true when every check holds.
  bool Summarise(Tally& tally) {
    (void)m_proxy.WaitIdle(5000);
    const long endRss = ResidentKiB();
    const int endFds = OpenDescriptors();
    const std::vector<std::string> strays = StrayProcesses(m_line.serverPid(), m_line.stationDir());
    const std::vector<std::string> temporaries = TemporaryFiles(m_line.stationDir());
    const bool interrupted = platform::InterruptSignal() != 0;
    CheckSerialsUnique(tally);
    const auto journal = JournalBurns();

    std::cout << "\nsummary (seed " << m_options.seed << ")\n";
    std::cout << "  units            " << tally.units << " of " << m_options.units << " (" << tally.presses
              << " presses, " << tally.reworks << " pressed again after a failure)\n";
    std::cout << "  faults           " << tally.faulted << "\n";
    for (const auto& [name, count] : tally.byCase) std::printf("    %-28s %5d\n", name.c_str(), count);
    std::fflush(stdout);
    std::cout << "  verdicts        ";
    for (const auto& [name, count] : tally.byOutcome) std::cout << " " << name << " " << count;
    if (!m_line.disk()) std::cout << "  (not drawn: disk full at the binding; " << m_line.diskError() << ")\n";
    std::cout << "\n  serials          " << m_serialFirst << " to " << m_serial - 1 << ", "
              << m_flashedCount << " units flashed\n";

    const Check memory = MemoryCheck(endRss);
    const Check driverLog = DriverLogCheck();
    const std::vector<Check> identities = RecordChecks();
    std::vector<Check> checks = {
        {"every verdict right for its fault, serial advanced exactly when every image was flashed",
         tally.wrongPresses == 0, std::to_string(tally.wrongPresses) + " presses wrong"},
        {"no serial on two chips, no chip with two serials", m_duplicates == 0,
         std::to_string(m_duplicates) + " duplicates"},
        {"every burn kept in the journal reached the record", journal && *journal == 0,
         journal ? std::to_string(*journal) + " burns left in " + std::string(station::kPendingRecordName)
                 : "the journal cannot be read"},
        memory,
        {"open descriptors", m_baselineFds > 0 && endFds <= m_baselineFds,
         "after " + std::to_string(m_baselineUnit) + " units " + std::to_string(m_baselineFds) + ", at the end " +
             std::to_string(endFds)},
        {"no process left", strays.empty() && m_strayCount == 0,
         std::to_string(strays.size()) + " at the end, " + std::to_string(m_strayCount) + " seen after units"},
        {"no temporary file left in the station folder", temporaries.empty(),
         std::to_string(temporaries.size()) + " found"},
        driverLog,
        {"every unit burned", !interrupted && tally.units == m_options.units,
         interrupted ? "interrupted by a signal" : std::to_string(tally.units) + " burned"},
    };
    checks.insert(checks.begin() + 3, identities.begin(), identities.end());
    const double minutes = std::chrono::duration<double>(m_finished - m_started).count() / 60.0;
    std::printf("  speed            %.1f units/min, %.1f presses/min (%.1f min)\n", UnitsPerMinute(tally.units),
                minutes > 0 ? tally.presses / minutes : 0.0, minutes);
    PrintFiles(tally);
    std::fflush(stdout);

    int failed = 0;
    std::cout << "\nchecks\n";
    for (const Check& c : checks) {
      std::cout << "  " << (c.holds ? "ok    " : "FAILED") << " " << c.name << ": " << c.detail << "\n";
      if (!c.holds) ++failed;
    }
    for (const std::string& s : strays) std::cout << "    left: " << s << "\n";
    for (const std::string& t : temporaries) std::cout << "    file: " << t << "\n";
    // What the descriptors are, when there are more than after the warm-up, for the one who looks.
    if (endFds > m_baselineFds) {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::cout << "    fd " << fd.path().filename().string() << ": " << std::filesystem::read_symlink(fd.path(), ec).string()
                  << "\n";
      }
    }
    if (!tally.problems.empty()) {
      std::cout << "\nproblems (first " << tally.problems.size() << " of " << tally.problemCount << ")\n";
      for (const std::string& p : tally.problems) std::cout << p << "\n";
    }
    std::cout << "\npelmo-soak: " << (failed == 0 ? "every check holds" : std::to_string(failed) + " of " +
                                                                              std::to_string(checks.size()) +
                                                                              " checks failed")
              << " (seed " << m_options.seed << ", " << m_options.units << " units)\n";
    return failed == 0;
  }

 private:
  std::string RecordPath() const { return m_line.stationDir() + "pelmo-records.sqlite"; }

  // Burns still waiting in the journal; none when it is gone.
  std::optional<long long> JournalBurns() const {
    const std::string path = m_line.stationDir() + station::kPendingRecordName;
    if (!std::filesystem::exists(path)) return 0;
    auto opened = record::Open(path);
    if (!opened.ok()) return std::nullopt;
    const auto burns = opened.value->Query({});
    if (!burns.ok()) return std::nullopt;
    return static_cast<long long>(burns.value.size());
  }

  struct Check {
    std::string name;
    bool holds;
    std::string detail;
  };

  // (chip, serial) of the record's rows a condition selects, sorted.
  std::optional<std::vector<std::pair<std::uint64_t, int>>> RecordUnits(const std::string& where) const {
    const auto rows = RecordRows(RecordPath(), "SELECT substr(chip_id, 1, 16), serial FROM burns WHERE " + where);
    if (!rows) return std::nullopt;
    std::vector<std::pair<std::uint64_t, int>> units;
    std::istringstream lines(*rows);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      if (bar == std::string::npos) continue;
      units.emplace_back(std::strtoull(line.substr(0, bar).c_str(), nullptr, 16), std::atoi(line.c_str() + bar + 1));
    }
    std::sort(units.begin(), units.end());
    return units;
  }

  // The record read on its own, after the run: each serial bound to one chip and each chip to one
  // serial; every unit the soak saw verified is verified there (or, its journal lost, written
  // from the station's note); nothing interrupted but the burns the soak killed and the lost
  // journals' units.
  std::vector<Check> RecordChecks() const {
    constexpr const char* kBound = "chip_id <> '' AND (serial_used = 1 OR encoded_id <> '' OR id_requested = 1)";
    const auto twice = RecordRows(RecordPath(),
                                  std::string("SELECT (SELECT count(*) FROM (SELECT serial FROM burns WHERE ") + kBound +
                                      " GROUP BY serial HAVING count(DISTINCT chip_id) > 1)), (SELECT count(*) FROM "
                                      "(SELECT chip_id FROM burns WHERE " + kBound +
                                      " GROUP BY chip_id HAVING count(DISTINCT serial) > 1))");
    const auto verified = RecordUnits("outcome = 'verified'");
    const auto lost = RecordUnits("outcome = 'interrupted' AND failure_code = 'journal-lost'");
    const auto interrupted = RecordRows(RecordPath(), "SELECT count(*) FROM burns WHERE outcome = 'interrupted'");

    int missing = 0;
    std::string firstMissing;
    if (verified && lost) {
      for (std::size_t i = 0; i < m_verifiedCount; ++i) {
        const auto& unit = m_verified[i];
        if (std::binary_search(verified->begin(), verified->end(), unit) ||
            std::binary_search(lost->begin(), lost->end(), unit)) {
          continue;
        }
        if (missing++ == 0) firstMissing = ", first: chip " + ChipText(unit.first) + " serial " + std::to_string(unit.second);
      }
    }
    const std::string owedInterrupted = std::to_string(m_kills + m_journalLosses) + "\n";
    return {
        {"the record: every serial bound to one chip, every chip to one serial", twice == "0|0\n",
         twice ? "serials on two chips | chips with two serials: " + twice->substr(0, twice->size() - 1)
               : "the record cannot be read"},
        {"the record: every unit verified here is verified there", verified && lost && missing == 0,
         !verified || !lost ? "the record cannot be read"
                            : std::to_string(m_verifiedCount) + " verified, " + std::to_string(missing) + " not in the record" +
                                  firstMissing + "; " + std::to_string(m_journalLosses) +
                                  " written from a lost journal's note"},
        {"the record: nothing interrupted in silence",
         interrupted == owedInterrupted && lost && static_cast<int>(lost->size()) == m_journalLosses,
         interrupted ? "interrupted " + interrupted->substr(0, interrupted->size() - 1) + ", expected " +
                           std::to_string(m_kills) + " killed + " + std::to_string(m_journalLosses) + " lost journals"
                     : "the record cannot be read"},
    };
  }

  static std::string Signed(double value, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, "%+.1f %s", value, unit);
    return text;
  }

  // After the warm-up and over the second half: the slope; a run too short for one: the growth.
  Check MemoryCheck(long endRss) const {
    const int units = m_options.units;
    const int from = std::max(m_warmUnit, units / 2);
    const std::string warm = m_warmUnit > 0 ? "warm-up " + std::to_string(m_warmUnit) + " units (record page cache " +
                                                  std::to_string(kPageCacheKiB) + " KiB filled)"
                                            : "the record page cache not filled in this run";
    const auto slope = m_heap.SlopeBytesPerUnit(from);
    const auto start = m_heap.At(from);
    if (m_warmUnit > 0 && units - from >= kMinSlopeUnits && slope && start) {
      char allowance[32];
      std::snprintf(allowance, sizeof allowance, "%.0f", kSlopeAllowance);
      const auto rssStart = m_memory.At(from);
      return {"memory after the warm-up (the station's heap)", *slope <= kSlopeAllowance,
              warm + "; units " + std::to_string(start->unit) + "-" + std::to_string(units) + ": heap " +
                  std::to_string(start->kib) + " KiB to " + std::to_string(StationHeapKiB()) + " KiB, slope " +
                  Signed(*slope, "bytes/unit") + " (allowance +" + allowance + "); resident " +
                  std::to_string(rssStart ? rssStart->kib : 0) + " KiB to " + std::to_string(endRss) + " KiB, slope " +
                  Signed(m_memory.SlopeBytesPerUnit(from).value_or(0.0), "bytes/unit") + "; SQLite " +
                  std::to_string(sqlite3_memory_used() / 1024) + " KiB (at most " +
                  std::to_string(sqlite3_memory_highwater(0) / 1024) + ")"};
    }
    const long growth = endRss - m_baselineRss;
    const long limit = kPageCacheKiB + kShortRunAllowanceKiB;
    return {"resident memory", m_baselineRss > 0 && endRss > 0 && growth <= limit,
            warm + "; too short for a slope (needs " + std::to_string(kMinSlopeUnits) +
                " units after the warm-up and past half the run); after " + std::to_string(m_baselineUnit) +
                " units " + std::to_string(m_baselineRss) + " KiB, at the end " + std::to_string(endRss) + " KiB (" +
                Signed(static_cast<double>(growth), "KiB") + ", limit +" + std::to_string(limit) + ")"};
  }

  // The driver's log (in the soak's current folder) and the full ones kept beside it.
  Check DriverLogCheck() const {
    const station::Settings defaults;
    const std::uintmax_t max = static_cast<std::uintmax_t>(defaults.logs.maxMib) << 20;
    std::uintmax_t total = FileBytes(probe::kDriverLogName);
    int kept = 0;
    for (int n = 1; n <= defaults.logs.keep + 1; ++n) {
      const std::string name = std::string(probe::kDriverLogName) + "." + std::to_string(n);
      if (!std::filesystem::exists(name)) continue;
      total += FileBytes(name);
      kept = n;
    }
    // Each kept file is rotated at its first session past the limit: at most one session's lines over.
    const std::uintmax_t bound = (max + 64 * 1024) * static_cast<std::uintmax_t>(defaults.logs.keep + 1);
    return {"driver log bounded", kept <= defaults.logs.keep && total <= bound,
            std::string(probe::kDriverLogName) + " and " + std::to_string(kept) + " kept: " + KiB(total) +
                " (at most " + std::to_string(defaults.logs.keep) + " kept of " + std::to_string(defaults.logs.maxMib) +
                " MiB each)"};
  }

  void PrintFiles(const Tally& tally) const {
    const std::uintmax_t record = RecordBytes(RecordPath()).value_or(0);
    const std::uintmax_t files = FileBytes(RecordPath()) + FileBytes(RecordPath() + "-wal");
    const std::uintmax_t dataFolder = BytesBelow(m_line.stationDir());
    const std::uintmax_t logs = BytesBelow(m_line.stationDir() + "logs");
    std::printf("  record           %s: %.0f bytes per unit (file and WAL on disk %s)\n", KiB(record).c_str(),
                tally.units > 0 ? static_cast<double>(record) / tally.units : 0.0, KiB(files).c_str());
    std::printf("  data folder      %s in all (loader logs %s)\n", KiB(dataFolder).c_str(), KiB(logs).c_str());
    std::printf("  driver log       %s %s", probe::kDriverLogName, KiB(FileBytes(probe::kDriverLogName)).c_str());
    for (int n = 1; n <= 9; ++n) {
      const std::string name = std::string(probe::kDriverLogName) + "." + std::to_string(n);
      if (std::filesystem::exists(name)) std::printf(", %s %s", name.c_str(), KiB(FileBytes(name)).c_str());
    }
    std::printf("\n");
  }

  double Draw() { return std::uniform_real_distribution<double>(0.0, 1.0)(m_random); }

  double UnitsPerMinute(int units) const {
    const auto end = m_finished > m_started ? m_finished : Clock::now();
    const double minutes = std::chrono::duration<double>(end - m_started).count() / 60.0;
    return minutes > 0 ? units / minutes : 0.0;
  }

  std::uint64_t NewChip() {
    for (;;) {
      const std::uint64_t chip = m_random();
      if (chip != 0 && chip != ~std::uint64_t{0} && TakeChip(chip)) return chip;
    }
  }

  // An open-addressing set in a table sized at the start: a node per chip would grow the
  // soak's own memory by about as much as the station may.
  bool TakeChip(std::uint64_t chip) {
    const std::size_t mask = m_chips.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(chip * 0x9E3779B97F4A7C15ULL) & mask;; at = (at + 1) & mask) {
      if (m_chips[at] == chip) return false;
      if (m_chips[at] == 0) {
        m_chips[at] = chip;
        return true;
      }
    }
  }

  static std::string Describe(const Press& press) {
    std::string text = " chip " + ChipText(press.chip) + " serial " + std::to_string(press.serial);
    if (press.params) text += " with parameters";
    if (press.fault) text += ", fault \"" + std::string(press.fault->name) + "\"";
    if (press.rework) text += ", pressed again";
    return text;
  }

  void Arm(const Press& press) {
    (void)m_proxy.TakeIdRequestCount();
    if (!press.fault) {
      m_proxy.Disarm();
      return;
    }
    const FaultCase& f = *press.fault;
    const std::string device = m_line.devicePath();
    std::function<void()> atIdRequest;
    if (LocksRecord(f.around)) {
      atIdRequest = [this] {
        if (!m_recordLock.Take()) std::cerr << "pelmo-soak: cannot lock the record: " << m_recordLock.error() << "\n";
      };
    } else if (f.around == Around::DiskFull) {
      atIdRequest = [this] {
        m_diskFilled = m_line.disk()->Fill();
        if (!m_diskFilled) std::cerr << "pelmo-soak: cannot fill the disk: " << m_line.disk()->error() << "\n";
      };
    } else if (f.device && f.arming == Arming::BeforeBurn) {
      (void)sim::SetFaultCounter(device, *f.device, f.times);
    } else if (f.device) {
      // The chip is read again before each image after the first, and a read that fails there
      // gives no verdict: a read fault meant for the verification counts those reads in.
      const unsigned times = f.times + (*f.device == sim::Fault::kReadMemFail ? (press.params ? 2U : 1U) : 0U);
      atIdRequest = [device, fault = *f.device, times] { (void)sim::SetFaultCounter(device, fault, times); };
    }
    m_proxy.Arm(f.server, std::move(atIdRequest), m_random());
  }

  BurnReport BurnOnce(Press& press, Tally& tally) {
    press.serial = m_serial;
    press.offeredBound = m_offeredBound;
    m_station->SetSerial(m_serial, /*typed=*/false);  // the serial the station offers, handed back
    m_station->SetBurnParameters(press.params);
    Arm(press);
    const BurnReport report = m_station->OnBurn();
    ++tally.presses;
    ++tally.byOutcome[station::BurnOutcomeCode(report.outcome)];
    m_proxy.Disarm();
    const bool wasLocked = m_recordLock.held();
    m_recordLock.Release();
    const bool wasFull = m_diskFilled.exchange(false);
    if (wasFull && !m_line.disk()->Free()) tally.Problem("cannot give the disk its room back: " + m_line.disk()->error());
    const int idRequests = m_proxy.TakeIdRequestCount();

    std::vector<std::string> wrong = Judge(press, report, idRequests);
    if (press.fault && LocksRecord(press.fault->around)) JudgeJournal(wasLocked, wrong);
    // A binding that found no room: the serial is the unit's, nothing of it is on the unit.
    bool boundOnly = false;
    if (press.fault && press.fault->around == Around::DiskFull) {
      JudgeDiskFull(wasFull, report, wrong);
      boundOnly = report.failure && report.failure->step == station::FailureStep::Record;
      if (boundOnly) press.takesBack = report.serial;
    }
    // Once the chip is read the station has moved past a serial bound to a unit put aside.
    if (ChipRead(press)) m_offeredBound = false;
    press.serial = report.serial;
    const bool advanced = report.nextSerial == press.serial + 1;
    const bool issuedElsewhere = press.fault && press.fault->server == ServerFault::Refusal;
    if (advanced && !boundOnly && !issuedElsewhere) Flashed(press, tally);
    if (report.outcome == BurnOutcome::Verified && m_verifiedCount < m_verified.size()) {
      m_verified[m_verifiedCount++] = {press.chip, report.serial};
    }
    if (m_station->serial() != report.nextSerial) {
      wrong.push_back("the station's serial is " + std::to_string(m_station->serial()) + ", the report's next serial " +
                      std::to_string(report.nextSerial));
    }
    m_serial = report.nextSerial;
    if (!wrong.empty()) Report(press, report, wrong, tally);
    return report;
  }

  // A full disk fails the binding's write; when the record still had room in its write-ahead log,
  // it fails the ID image's instead: the same verdict for the unit.
  static bool DiskFullAtImage(const FaultCase& want, const station::BurnFailure& failure) {
    return want.around == Around::DiskFull && failure.step == station::FailureStep::Id &&
           failure.code == station::FailureCode::IdImageNotWritten;
  }

  // The disk was full from the encoded-ID request on: nothing reached the unit (judged with the
  // rest); a binding that found no room anywhere is named in a box so it can be written down.
  void JudgeDiskFull(bool wasFull, const BurnReport& report, std::vector<std::string>& wrong) const {
    if (!wasFull) wrong.push_back("the disk was never filled (no encoded-ID request?)");
    if (!report.failure || report.failure->step != station::FailureStep::Record) return;
    const std::string named =
        "此设备的记录无法保存，请记下:" + report.chipId + " " + std::to_string(report.serial) + " " + report.encodedId;
    const bool told = std::any_of(m_ui.boxes.begin(), m_ui.boxes.end(),
                                  [&](const std::string& b) { return b.find(named) != std::string::npos; });
    if (report.encodedId.empty() || !told) wrong.push_back("no box names the unit's facts: \"" + named + "\"");
  }

  // The settings of pelmo-cli on the soak's station folder: the station's own, as set above.
  bool WriteCliSettings() const {
    std::ofstream out(m_line.stationDir() + "pelmo.toml", std::ios::trunc);
    out << "[server]\nbase_url = \"" << m_proxy.baseUrl() << "\"\n"
        << "[probe]\ndriver = \"" << m_line.stationDir() << "sim/libjlinkarm.so\"\n"
        << "[timing]\nloader_timeout_ms = 1500\nretry_pauses_ms = [5, 10]\nform_total_ms = 2000\n";
    out.close();
    if (!out) std::cerr << "pelmo-soak: cannot write the station folder's pelmo.toml\n";
    return static_cast<bool>(out);
  }

  // A value of the encoded-ID request's form (hex digits and digits only: nothing to decode).
  static std::string FormValue(const std::string& form, const std::string& key) {
    const std::string prefixed = "&" + form;
    const auto at = prefixed.find("&" + key + "=");
    if (at == std::string::npos) return {};
    const auto begin = at + key.size() + 2;
    return prefixed.substr(begin, prefixed.find('&', begin) - begin);
  }

  // Output of a pelmo-cli run, for a report.
  std::string CliOutput(const std::string& name) const {
    std::ifstream in(m_line.root() / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    return text;
  }

  // The station's process is killed (SIGKILL) once the server has issued the unit's encoded ID,
  // before the answer reaches it, and started again: the serial it asked for stays with the chip
  // (never offered to another one), and the unit pressed again takes it back.
  void KillAndStartAgain(Press& press, Tally& tally) {
    std::vector<std::string> wrong;
    press.serial = m_serial;
    press.offeredBound = m_offeredBound;
    const int owed = m_offeredBound ? m_serial + 1 : m_serial;
    m_offeredBound = false;
    // This station goes as its process would; a pelmo-cli burn on its folder is the one killed.
    m_station.reset();
    (void)m_proxy.TakeIdRequestCount();
    const char* kOutput = "killed-station.txt";
    const pid_t pid = m_line.StartCli({"burn", "--guest", "--index", "0", "--serial", "next"}, kOutput);
    if (pid > 0) m_proxy.Arm(ServerFault::AnswerLost, [pid] { ::kill(pid, SIGKILL); }, m_random());
    const int status = pid > 0 ? SoakLine::Wait(pid) : -1;
    m_proxy.Disarm();
    ++tally.presses;
    ++tally.byOutcome["killed"];
    const int idRequests = m_proxy.TakeIdRequestCount();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      wrong.push_back("the station was not killed at the encoded-ID request (wait status " + std::to_string(status) +
                      "); its output:\n" + CliOutput(kOutput));
    }
    if (idRequests != 1) wrong.push_back(std::to_string(idRequests) + " encoded-ID requests, expected 1");
    const std::string form = m_proxy.LastIdRequestForm();
    const int asked = std::atoi(FormValue(form, "serial").c_str());
    const std::string chip = FormValue(form, "mac");
    if (asked != owed) wrong.push_back("asked for serial " + std::to_string(asked) + ", expected " + std::to_string(owed));
    if (!chip.starts_with(ChipText(press.chip))) wrong.push_back("asked for chip " + chip);

    if (!StartStation()) {
      tally.Problem("unit " + std::to_string(press.unit) + Describe(press) + ": the station does not start again");
      m_station.reset();
      return;
    }
    // The issued serial is written down with its chip: the new start offers the one after it.
    if (m_station->serial() != asked + 1) {
      wrong.push_back("started again, the station offers " + std::to_string(m_station->serial()) + ", expected " +
                      std::to_string(asked + 1) + " (" + std::to_string(asked) + " was asked for " + chip + ")");
    }
    const bool hex = !chip.empty() && std::all_of(chip.begin(), chip.end(), [](unsigned char c) { return std::isxdigit(c); });
    // Hex digits only: nothing to quote.
    const auto row = !hex ? std::nullopt
                          : RecordRows(RecordPath(), "SELECT outcome, id_requested FROM burns WHERE serial = " +
                                                         std::to_string(asked) + " AND chip_id = '" + chip + "'");
    const std::string owedRow = "interrupted|1\n";
    if (row != owedRow) wrong.push_back("the record holds for serial " + std::to_string(asked) + ": " + row.value_or("?") +
                                        "expected: " + owedRow);
    ++m_kills;
    m_serial = m_station->serial();
    press.takesBack = asked;
    if (!wrong.empty()) {
      std::string text = "unit " + std::to_string(press.unit) + Describe(press) + ", killed:";
      for (const std::string& w : wrong) text += "\n    " + w;
      ++tally.wrongPresses;
      tally.Problem(text);
    }
  }

  // The journal that took a verified unit (the record locked) is lost before the next press:
  // that press is refused before it touches anything, its box naming the unit; an engineer reads
  // `pelmo-cli records journal` and accepts the loss, and the record then holds the unit's facts.
  void LoseJournal(const Press& press, const BurnReport& kept, Tally& tally) {
    std::vector<std::string> wrong;
    const std::string journal = m_line.stationDir() + station::kPendingRecordName;
    std::error_code ec;
    if (!std::filesystem::exists(journal, ec)) wrong.push_back("the burn was not kept in " + journal);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(journal + suffix, ec);
    if (press.fault->around == Around::JournalDeleted) {
      std::filesystem::remove(journal, ec);
    } else {
      std::filesystem::resize_file(journal, 0, ec);
    }

    m_station->SetSerial(m_serial, /*typed=*/false);
    (void)m_proxy.TakeIdRequestCount();
    const BurnReport refused = m_station->OnBurn();
    ++tally.presses;
    ++tally.byOutcome[station::BurnOutcomeCode(refused.outcome)];
    if (refused.outcome != BurnOutcome::NotStarted) {
      wrong.push_back(std::string("the press after the loss: ") + station::BurnOutcomeCode(refused.outcome) +
                      ", expected not-started");
    }
    if (m_proxy.TakeIdRequestCount() != 0 || !refused.images.empty()) {
      wrong.push_back("the press after the loss reached the server or the loader");
    }
    const std::string lost = "生产记录日志文件丢失或损坏:" + journal + " " + kept.chipId + " " +
                             std::to_string(kept.serial) + " " + kept.encodedId;
    const bool named = std::any_of(m_ui.boxes.begin(), m_ui.boxes.end(),
                                   [&](const std::string& b) { return b.find(lost) != std::string::npos; });
    if (!named) wrong.push_back("no box says \"" + lost + "\"");
    if (refused.nextSerial != m_serial) {
      wrong.push_back("the refused press moved the serial to " + std::to_string(refused.nextSerial));
    }

    const char* kOutput = "records-journal.txt";
    const int shown = SoakLine::Wait(m_line.StartCli({"records", "journal"}, kOutput));
    if (!WIFEXITED(shown) || WEXITSTATUS(shown) != 1) {
      wrong.push_back("records journal did not exit 1 for a unit missing:\n" + CliOutput(kOutput));
    }
    const int accepted = SoakLine::Wait(m_line.StartCli({"records", "journal", "--accept-loss"}, kOutput));
    if (!WIFEXITED(accepted) || WEXITSTATUS(accepted) != 0) {
      wrong.push_back("records journal --accept-loss did not exit 0:\n" + CliOutput(kOutput));
    }
    const auto row = RecordRows(RecordPath(), "SELECT outcome, failure_code, chip_id, encoded_id FROM burns WHERE serial = " +
                                                  std::to_string(kept.serial));
    const std::string owedRow = "interrupted|journal-lost|" + kept.chipId + "|" + kept.encodedId + "\n";
    if (row != owedRow) {
      wrong.push_back("the record holds for serial " + std::to_string(kept.serial) + ": " + row.value_or("?") +
                      "expected: " + owedRow);
    }
    ++m_journalLosses;
    if (!wrong.empty()) Report(press, refused, wrong, tally);
  }

  static bool ChipRead(const Press& press) {
    return !(press.fault && press.fault->outcome == BurnOutcome::IdFailed && press.fault->step == station::FailureStep::Chip);
  }

  // The record was locked from the encoded-ID request on: the operator was told, and the unit's
  // verdict is still what the device holds (judged with the rest).
  void JudgeJournal(bool wasLocked, std::vector<std::string>& wrong) const {
    if (!wasLocked) wrong.push_back("the record was never locked (no encoded-ID request?)");
    const bool told = std::any_of(m_ui.boxes.begin(), m_ui.boxes.end(),
                                  [](const std::string& b) { return b.find("生产记录无法写入:") != std::string::npos; });
    if (!told) wrong.push_back("no box says the record cannot be written");
  }

  std::vector<std::string> Judge(const Press& press, const BurnReport& report, int idRequests) const {
    std::vector<std::string> wrong;
    const FaultCase clean{};
    const FaultCase& want = press.fault ? *press.fault : clean;
    const bool chipRead = ChipRead(press);
    // A serial bound to a unit put aside is never offered to another chip: the next one is. A chip
    // that a serial was asked for takes it back.
    const int owed = press.takesBack != 0               ? press.takesBack
                     : press.offeredBound && chipRead ? press.serial + 1
                                                      : press.serial;
    const std::size_t imageCount = press.params ? 3 : 2;

    if (report.outcome != want.outcome) {
      wrong.push_back(std::string("outcome ") + station::BurnOutcomeCode(report.outcome) + ", expected " +
                      station::BurnOutcomeCode(want.outcome));
    }
    if (want.outcome != BurnOutcome::Verified) {
      if (!report.failure) {
        wrong.push_back("no failure reported");
      } else if (!DiskFullAtImage(want, *report.failure)) {
        if (report.failure->step != want.step) {
          wrong.push_back(std::string("failure step ") + station::FailureStepCode(report.failure->step) +
                          ", expected " + station::FailureStepCode(want.step));
        }
        if (report.failure->code != want.code) {
          wrong.push_back(std::string("failure code ") + station::FailureCodeWord(report.failure->code) + ", expected " +
                          station::FailureCodeWord(want.code));
        }
      }
    } else if (report.failure) {
      wrong.push_back(std::string("a failure reported where none is owed: ") + station::FailureCodeWord(report.failure->code));
    }
    if (!want.errorLine.empty()) {
      const bool said = !report.images.empty() && !report.images.front().runs.empty() &&
                        report.images.front().runs.back().errorLine.find(want.errorLine) != std::string::npos;
      if (!said) wrong.push_back("the last loader log does not say \"" + std::string(want.errorLine) + "\"");
    }

    const int attempts = report.images.empty() ? 0 : report.images.front().attempts;
    if (attempts != want.firmwareAttempts) {
      wrong.push_back("firmware attempts " + std::to_string(attempts) + ", expected " +
                      std::to_string(want.firmwareAttempts));
    }
    const bool allFlashed = report.images.size() == imageCount &&
                            std::all_of(report.images.begin(), report.images.end(), [](const auto& i) { return i.flashed; });
    // A binding that found no room anywhere is bound for good all the same: the station offers the
    // next serial, and the unit takes its own back when it is pressed again.
    const bool boundUnrecorded = want.around == Around::DiskFull && report.failure &&
                                 report.failure->step == station::FailureStep::Record;
    // A serial the server says it issued to another chip is passed over: the next unit takes the next.
    const bool issuedElsewhere = want.server == ServerFault::Refusal;
    const int expectedNext = owed + (allFlashed || boundUnrecorded || issuedElsewhere ? 1 : 0);
    if (report.serial != owed) {
      wrong.push_back("the report's serial is " + std::to_string(report.serial) + ", expected " + std::to_string(owed));
    }
    if (owed != press.serial && press.takesBack == 0) {
      const std::string moved = "，改用" + std::to_string(owed);
      const bool said = std::any_of(m_ui.log.begin(), m_ui.log.end(),
                                    [&](const std::string& l) { return l.find(moved) != std::string::npos; });
      if (!said) wrong.push_back("the log does not say the serial moved on to " + std::to_string(owed));
    }
    if (report.nextSerial != expectedNext) {
      wrong.push_back("next serial " + std::to_string(report.nextSerial) + ", expected " + std::to_string(expectedNext) +
                      (allFlashed ? " (every image flashed)" : " (not every image flashed)"));
    }
    if (press.params && allFlashed != report.paramsFlashed) wrong.push_back("paramsFlashed does not follow the images");

    if (idRequests != (chipRead ? 1 : 0)) {
      wrong.push_back(std::to_string(idRequests) + " encoded-ID requests, expected " + (chipRead ? "1" : "0"));
    }
    if (chipRead && !report.chipId.starts_with(ChipText(press.chip))) {
      wrong.push_back("chip ID " + report.chipId + ", the device's is " + ChipText(press.chip));
    }
    if (report.outcome == BurnOutcome::Verified) CheckDevice(report, wrong);
    return wrong;
  }

  // A verified unit, looked at through the device file rather than through the station.
  void CheckDevice(const BurnReport& report, std::vector<std::string>& wrong) const {
    std::vector<std::uint8_t> firmware(m_line.firmware().size());
    std::array<std::uint8_t, 12> id{};
    if (sim::ReadMemory(m_line.devicePath(), SoakLine::kFirmwareAddress, firmware) != sim::DeviceError::kNone ||
        sim::ReadMemory(m_line.devicePath(), probe::kIdAreaAddress, id) != sim::DeviceError::kNone) {
      wrong.push_back("the device file cannot be read");
      return;
    }
    if (firmware != m_line.firmware()) wrong.push_back("verified, but the device does not hold the firmware");
    if (report.readBack.size() != id.size() || !std::equal(id.begin(), id.end(), report.readBack.begin())) {
      wrong.push_back("verified, but the device's ID area differs from what the station read back");
    }
  }

  void Flashed(const Press& press, Tally& tally) {
    const auto index = static_cast<std::size_t>(press.serial - m_serialFirst);
    if (index >= m_chipOfSerial.size()) {
      tally.Problem("unit " + std::to_string(press.unit) + ": serial " + std::to_string(press.serial) +
                    " beyond two per unit");
      return;
    }
    if (m_chipOfSerial[index] != 0 && m_chipOfSerial[index] != press.chip) {
      ++m_duplicates;
      tally.Problem("unit " + std::to_string(press.unit) + ": serial " + std::to_string(press.serial) +
                    " flashed on chip " + ChipText(press.chip) + " and on chip " + ChipText(m_chipOfSerial[index]));
    }
    m_chipOfSerial[index] = press.chip;
    if (m_flashedCount < m_flashed.size()) m_flashed[m_flashedCount++] = {press.chip, press.serial};
  }

  void CheckSerialsUnique(Tally& tally) {
    std::vector<std::pair<std::uint64_t, int>> byChip(m_flashed.begin(), m_flashed.begin() + static_cast<std::ptrdiff_t>(m_flashedCount));
    std::sort(byChip.begin(), byChip.end());
    for (std::size_t i = 1; i < byChip.size(); ++i) {
      if (byChip[i].first == byChip[i - 1].first) {
        ++m_duplicates;
        tally.Problem("chip " + ChipText(byChip[i].first) + " got serials " + std::to_string(byChip[i - 1].second) +
                      " and " + std::to_string(byChip[i].second));
      }
    }
  }

  void CheckLeftovers(const Press& press, Tally& tally) {
    (void)m_proxy.WaitIdle(5000);
    for (const std::string& s : StrayProcesses(m_line.serverPid(), m_line.stationDir())) {
      ++m_strayCount;
      tally.Problem("after unit " + std::to_string(press.unit) + Describe(press) + ": process left: " + s);
    }
  }

  void Report(const Press& press, const BurnReport& report, const std::vector<std::string>& wrong, Tally& tally) {
    std::string text = "unit " + std::to_string(press.unit) + Describe(press) + ":";
    for (const std::string& w : wrong) text += "\n    " + w;
    if (report.failure) {
      text += std::string("\n    failure: ") + station::FailureCodeWord(report.failure->code) + ": " + report.failure->reason;
    }
    for (const auto& image : report.images) {
      for (const auto& run : image.runs) {
        text += "\n    " + image.name + " attempt " + std::to_string(run.attempt) + ": " +
                loader::AttemptResultCode(run.result) + (run.reason.empty() ? "" : " (" + run.reason + ")");
      }
    }
    for (const std::string& line : m_ui.log) text += "\n    log: " + line;
    for (const std::string& box : m_ui.boxes) text += "\n    box: " + box;
    ++tally.wrongPresses;
    tally.Problem(text);
  }

  const Options& m_options;
  SoakLine& m_line;
  HostileProxy& m_proxy;
  std::mt19937_64 m_random;
  SoakUi m_ui;
  std::unique_ptr<station::Station> m_station;
  int m_serialFirst = 0;
  int m_serial = 0;
  bool m_offeredBound = false;  ///< the serial offered next is bound to a unit put aside
  std::vector<std::uint64_t> m_chips;  ///< chips made so far; 0 marks a free slot
  std::vector<std::pair<std::uint64_t, int>> m_flashed;
  std::size_t m_flashedCount = 0;
  std::vector<std::uint64_t> m_chipOfSerial;
  int m_duplicates = 0;
  int m_strayCount = 0;
  int m_baselineUnit = 0;
  long m_baselineRss = -1;
  int m_baselineFds = -1;
  MemoryTrend m_memory;
  MemoryTrend m_heap;  ///< the station's heap (the allocator's bytes in use less SQLite's), sampled with it
  RecordLock m_recordLock;  ///< another program's hold on the record, for its fault
  std::atomic<bool> m_diskFilled{false};  ///< the station folder's disk is full now
  std::vector<FaultCase> m_cases;  ///< the fault cases drawn from in this run
  std::vector<std::pair<std::uint64_t, int>> m_verified;  ///< chip and serial of each verified unit
  std::size_t m_verifiedCount = 0;
  int m_kills = 0;           ///< stations killed at the encoded-ID request
  int m_journalLosses = 0;   ///< journals lost after they took a unit
  int m_warmUnit = 0;  ///< the unit after which the record's page cache is full; 0: not yet
  Clock::time_point m_started;
  Clock::time_point m_finished;
};

void ClearSimKnobs() {
  for (const char* knob : {"PELMO_SIM_TARGET", "PELMO_SIM_PROBES", "PELMO_SIM_PROBE_ABSENT", "PELMO_SIM_READMEM_FAIL",
                           "PELMO_SIM_LOADER_HANG", "PELMO_SIM_LOADER_CRASH", "PELMO_SIM_LOADER_EMPTY_LOG",
                           "PELMO_SIM_LOADER_SPEED_KIBS"}) {
    ::unsetenv(knob);
  }
}

}  // namespace
}  // namespace pelmo::soak

int main(int argc, char** argv) {
  using namespace pelmo::soak;
  Options options;
  options.seed = std::random_device{}();
  CLI::App app{"Burns many simulated units in a row through one station and checks what it leaves behind."};
  app.add_option("--units", options.units, "units to burn")->check(CLI::Range(1, 800000));
  app.add_option("--seed", options.seed, "seed of the run; the same seed repeats it");
  app.add_option("--fault-rate", options.faultRate, "share of units drawn to get a fault")->check(CLI::Range(0.0, 1.0));
  app.add_option("--unit-limit", options.unitLimitS, "seconds one unit may take before the soak calls it a hang")
      ->check(CLI::Range(10, 3600));
  app.add_option("--station-dir", options.builtStation, "the build's station folder");
  app.add_flag("--keep", options.keep, "keep the soak's temporary folder");
  CLI11_PARSE(app, argc, argv);

  std::cout << "pelmo-soak: seed " << options.seed << ", " << options.units << " units, fault rate "
            << options.faultRate << "\n"
            << std::flush;

  ClearSimKnobs();
  // A mount namespace of its own, for a disk the soak can fill; before any thread or child.
  const std::string privateMounts = EnterPrivateMounts();
  SoakLine line(options.builtStation, options.keep, privateMounts);
  if (!line.error().empty()) {
    std::cerr << "pelmo-soak: " << line.error() << "\n";
    return 2;
  }
  if (options.keep) std::cout << "  folder " << line.root().string() << "\n";
  // The driver writes its log into the current folder: keep it out of the caller's.
  if (::chdir(line.root().c_str()) != 0) {
    std::cerr << "pelmo-soak: cannot enter " << line.root().string() << "\n";
    return 2;
  }
  ::setenv("PELMO_SIM_TARGET", line.devicePath().c_str(), 1);
  pelmo::platform::CatchTerminationSignals();

  bool passed = false;
  {
    HostileProxy proxy(line.serverPort());
    if (!proxy.ok()) {
      std::cerr << "pelmo-soak: the proxy cannot listen\n";
      return 2;
    }
    Soak soak(options, line, proxy);
    if (!soak.Prepare()) return 2;
    Tally tally;
    soak.Run(tally);
    passed = soak.Summarise(tally);
  }
  line.StopServer();
  return passed ? 0 : 1;
}
