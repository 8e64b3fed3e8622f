// pelmo-burn-bench: what one press of the burn button costs on top of the flash loader. One
// long-lived station (as the window is all day, logged in once) burns simulated devices against
// the trial server; each row is the median of several units.
//
//   pelmo-burn-bench STATION_DIR [UNITS]
//
// STATION_DIR is a built station folder (with pelmo-trial-server, pelmo.sh, foo.hex and sim/).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "params/hex_record.h"
#include "platform/process.h"
#include "probe/gdb_session.h"
#include "station/station.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A station front end for unattended runs. Log lines are dropped and boxes return at once, so
// neither adds waiting time to a measured burn; box texts go to stderr, which keeps them out of
// the result table on stdout.
class QuietUi : public pelmo::station::StationUi {
 public:
  void ClearLog() override {}
  void AppendLog(const std::string&) override {}
  void ShowMessage(const std::string& text, const std::string&, pelmo::station::BoxIcon) override {
    std::fprintf(stderr, "box: %s\n", text.c_str());
  }
  void ShowAppMessage(const std::string& text) override { std::fprintf(stderr, "box: %s\n", text.c_str()); }
};

// A firmware image of `kib` KiB at the start of main flash.
std::string Firmware(int kib) {
  // An extended linear address record (type 04) with the upper half 0x0010, so offset 0 of the
  // data that follows lies at 0x00100000. The bytes 02, 04 and 10 add up to 0x16, and the checksum
  // is its two's complement, 0xEA.
  std::string hex = ":020000040010EA\r\n";
  std::array<std::uint8_t, 16> data{};
  // The fixed seed gives the same image on every run, which keeps timings of different runs
  // comparable.
  std::mt19937 rng(58);
  std::uint32_t address = 0;
  // 64 records of 16 bytes make one KiB: 300 KiB is 19200 records.
  for (int i = 0; i < kib * 64; ++i, address += 16) {
    // A data record carries only a 16-bit offset, so each further 64 KiB needs a new upper half.
    // At offset 0x10000 the last byte becomes 0x11, which places the data at 0x00110000. Offset 0
    // is left out because the first line already covers it.
    if (address > 0 && address % 0x10000 == 0) {
      const std::array<std::uint8_t, 6> ela{0x02, 0x00, 0x00, 0x04, 0x00,
                                            static_cast<std::uint8_t>(0x10 + address / 0x10000)};
      hex += pelmo::params::RecordLine(ela) + "\r\n";
    }
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    hex += pelmo::params::DataRecordLine(static_cast<std::uint16_t>(address & 0xFFFF), data) + "\r\n";
  }
  return hex + ":00000001FF\r\n";
}

// The temporary stream is closed at the end of the statement, so the bytes have left its buffer
// before the function returns. Binary mode keeps the CR LF pairs as they are.
void Write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 gives 3. With no values, as when every unit failed, the result is
// 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The trial server in the background; its first line tells the port.
struct TrialServer {
  // Stays -1 when no pipe could be made, and the destructor then has nothing to stop.
  pid_t pid = -1;
  std::string baseUrl;
  TrialServer(const fs::path& program, const fs::path& root) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "--port", "0", "--root", root.c_str(), static_cast<char*>(nullptr));
      // Reached only when `execl` failed. `_exit` skips the exit handlers and the stdio buffers
      // copied from the parent, which would otherwise be written a second time.
      _exit(127);
    }
    // The parent has to give up its own copy of the write end. Otherwise the loop below would
    // never see end of file if the server ended without printing a line.
    close(out[1]);
    std::string line;
    // Reading blocks until the server has printed its line, so the constructor does not return
    // before the port is known. Going byte by byte stops exactly at the newline.
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    baseUrl = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1) + "/";
  }
  ~TrialServer() {
    if (pid > 0) {
      // Waiting after the signal reaps the child, so the server has ended when the destructor
      // returns.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Both values are medians in milliseconds; they stay 0 when no unit was verified or a simulated
// device could not be made.
struct Row {
  double cycleMs = 0;
  double loaderMs = 0;
};

// Burns `units` fresh devices with one station and gives the medians of the cycle and of the
// loader runs inside it.
Row Measure(const fs::path& built, const fs::path& folder, const std::string& baseUrl, int units, bool verifyImages,
            bool keepRecord, int& serial) {
  pelmo::station::StationOptions options;
  options.exeDir = folder.string() + "/";
  options.settings.serverBaseUrl = baseUrl;
  options.settings.probeDriver = (folder / "sim" / "libjlinkarm.so").string();
  options.settings.verifyImages = verifyImages;
  options.keepRecord = keepRecord;
  QuietUi ui;
  // One station serves all units, and login and model choice come before the first timed burn, so
  // their cost is in no cycle.
  pelmo::station::Station station(options, ui);
  (void)station.OnLogin();
  station.SelectModel(0);

  std::vector<double> cycles;
  std::vector<double> loaders;
  // Seeded differently on each run, unlike the firmware, so the chip identities are new each time.
  std::mt19937 rng(std::random_device{}());
  for (int u = 0; u < units; ++u) {
    // Two 32-bit values as eight hex digits each, plus the terminating zero. The casts match `%X`,
    // because the generator's result type may be wider than `unsigned`.
    char chip[17];
    std::snprintf(chip, sizeof chip, "%08X%08X", static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
    const fs::path device = folder / "device.rsl10";
    const std::string make = (built / "sim" / "pelmo-sim").string() + " new-device " + device.string() + " --chip-id " +
                             chip + " >/dev/null";
    if (std::system(make.c_str()) != 0) return {};
    // The environment is seen by this process and inherited by the programs it starts, so both can
    // find the same simulated device.
    setenv("PELMO_SIM_TARGET", device.c_str(), 1);

    // `serial` belongs to the caller and advances even when the burn then fails, so no later unit
    // or measurement sets the same number again.
    station.SetSerial(serial++);
    const auto start = Clock::now();
    const pelmo::station::BurnReport report = station.OnBurn();
    const double cycle = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A unit that was not verified is reported and left out, so the medians may rest on fewer than
    // `units` values.
    if (report.outcome != pelmo::station::BurnOutcome::Verified) {
      std::fprintf(stderr, "unit %d: %s\n", u, pelmo::station::BurnOutcomeCode(report.outcome));
      continue;
    }
    // Adds up every run of every image, repeated tries included, so retries count as loader time
    // and not as station overhead.
    double loader = 0;
    for (const auto& image : report.images) {
      for (const auto& run : image.runs) loader += static_cast<double>(run.duration.count());
    }
    cycles.push_back(cycle);
    loaders.push_back(loader);
  }
  // The two medians are taken independently and may come from different units.
  return {Median(cycles), Median(loaders)};
}

// The probe port with a stopwatch: the sessions of all lanes take turns here (as they do on
// the driver's lock inside), so the time waited for a turn and the time in a session part.
class TimedProbe : public pelmo::station::ProbePort {
 public:
  explicit TimedProbe(std::shared_ptr<pelmo::station::ProbePort> inner) : m_inner(std::move(inner)) {}
  // Splits each call in two: the time until the lock is held is waiting, the time inside the inner
  // probe is busy. If one session takes 40 ms and a second lane asks 10 ms after its start, that
  // lane waits 30 ms. The counters change only while `m_turn` is held, so they need no lock of
  // their own.
  pelmo::probe::ProbeSession Session(const pelmo::probe::SessionRequest& request) override {
    const auto asked = Clock::now();
    const std::lock_guard turn(m_turn);
    const auto started = Clock::now();
    pelmo::probe::ProbeSession session = m_inner->Session(request);
    const auto ended = Clock::now();
    busyMs += std::chrono::duration<double, std::milli>(ended - started).count();
    longestWaitMs = std::max(longestWaitMs, std::chrono::duration<double, std::milli>(started - asked).count());
    ++sessions;
    return session;
  }
  // Read without the lock, which is sound only once no lane is burning any more.
  double busyMs = 0;
  double longestWaitMs = 0;
  int sessions = 0;

 private:
  std::shared_ptr<pelmo::station::ProbePort> m_inner;
  std::mutex m_turn;
};

struct LaneRow {
  double unitsPerMinute = 0;     // all lanes pressed at once, each round waits for the slowest
  double unitsPerMinuteOwn = 0;  // each lane started again as soon as it finished (the window)
  // Counts the units that were not verified in both phases, the common rounds and the lanes
  // running on their own.
  int failed = 0;
  double probeBusyShare = 0;   // of the wall time, the probe sessions of all lanes together
  double meanSessionMs = 0;
  double longestWaitMs = 0;
};

// `lanes` lanes, each with a probe and a device of its own, burn `rounds` rounds of fresh devices
// at once through one station.
LaneRow MeasureLanes(const fs::path& built, const fs::path& folder, const std::string& baseUrl, int lanes, int rounds,
                     int& serial) {
  std::string probes;
  pelmo::station::StationOptions options;
  options.exeDir = folder.string() + "/";
  options.settings.serverBaseUrl = baseUrl;
  options.settings.probeDriver = (folder / "sim" / "libjlinkarm.so").string();
  for (int n = 1; n <= lanes; ++n) {
    // Lane 1 gets probe number 58000101, lane 2 gets 58000102. The same number goes into the
    // lane's settings and the simulator's list, which ties each lane to its own device file.
    const auto sn = static_cast<std::uint32_t>(58000100 + n);
    options.settings.lanes.push_back({"", sn, {}});
    // Builds a comma-separated list of number=file pairs, with no comma before the first.
    probes += (probes.empty() ? "" : ",") + std::to_string(sn) + "=" + (folder / ("lane" + std::to_string(n) + ".rsl10")).string();
  }
  setenv("PELMO_SIM_PROBES", probes.c_str(), 1);
  // The station gets the wrapper in place of the plain driver. `timed` keeps a share in it, so its
  // counters can be read after the burns.
  auto timed = std::make_shared<TimedProbe>(pelmo::station::DriverProbe(options.settings.probeDriver));
  options.probe = timed;
  // One front end per lane, because the lanes burn at the same time. The vector gets its full size
  // here and never grows, so the references handed out stay valid.
  std::vector<QuietUi> uis(static_cast<std::size_t>(lanes));
  QuietUi ui;
  pelmo::station::Station station(options, ui);
  (void)station.OnLogin();
  station.SelectModel(0);
  // Set only once; from here on the station itself moves the number along for all lanes.
  station.SetSerial(serial);

  std::mt19937 rng(std::random_device{}());
  LaneRow row;
  double wallMs = 0;
  int units = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int n = 1; n <= lanes; ++n) {
      char chip[17];
      std::snprintf(chip, sizeof chip, "%08X%08X", static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
      const std::string make = (built / "sim" / "pelmo-sim").string() + " new-device " +
                               (folder / ("lane" + std::to_string(n) + ".rsl10")).string() + " --chip-id " + chip +
                               " >/dev/null";
      if (std::system(make.c_str()) != 0) return {};
    }
    // The new devices are made before the clock starts, so `wallMs` covers burning alone.
    const auto start = Clock::now();
    // Returns when all lanes are done, so each round lasts as long as its slowest lane. Lane
    // numbers start at 1, the vector at 0.
    const auto reports = station.BurnAllLanes(
        [&uis](const pelmo::station::Lane& lane) -> pelmo::station::StationUi& { return uis[static_cast<std::size_t>(lane.number) - 1]; });
    wallMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (const auto& report : reports) {
      if (report.outcome == pelmo::station::BurnOutcome::Verified) {
        ++units;
      } else {
        ++row.failed;
        std::fprintf(stderr, "lane %d: %s\n", report.lane, pelmo::station::BurnOutcomeCode(report.outcome));
      }
    }
  }

  // Each lane on its own, started again as soon as it has finished.
  int ownUnits = 0;
  // Guards `ownUnits` and `row.failed`, which all lane threads change.
  std::mutex counted;
  // In this phase the making of each new device falls inside the measured time, unlike in the
  // rounds above, so the two rates do not cover quite the same work.
  const auto ownStart = Clock::now();
  {
    // The inner block matters: leaving it destroys the vector, and each `std::jthread` joins on
    // destruction. Only then is the end time taken, and the locals captured by reference outlive
    // the threads.
    std::vector<std::jthread> running;
    for (int n = 1; n <= lanes; ++n) {
      // `n` is copied because the loop goes on changing it while the threads run.
      running.emplace_back([&, n] {
        // A generator for each thread, since `std::mt19937` may not be shared between threads
        // without a lock.
        std::mt19937 own(std::random_device{}());
        for (int r = 0; r < rounds; ++r) {
          char chip[17];
          std::snprintf(chip, sizeof chip, "%08X%08X", static_cast<unsigned>(own()), static_cast<unsigned>(own()));
          const std::string make = (built / "sim" / "pelmo-sim").string() + " new-device " +
                                   (folder / ("lane" + std::to_string(n) + ".rsl10")).string() + " --chip-id " + chip +
                                   " >/dev/null";
          // Ends this lane only; the other threads carry on.
          if (std::system(make.c_str()) != 0) return;
          const auto report = station.BurnLane(n, uis[static_cast<std::size_t>(n) - 1]);
          // Taken after the burn, so the lock covers just the counting and does not make lanes
          // wait for each other's burns.
          const std::lock_guard lock(counted);
          if (report.outcome == pelmo::station::BurnOutcome::Verified) {
            ++ownUnits;
          } else {
            ++row.failed;
          }
        }
      });
    }
  }
  const double ownMs = std::chrono::duration<double, std::milli>(Clock::now() - ownStart).count();
  // 60000 ms to the minute: 8 units in 24000 ms give 20 per minute.
  row.unitsPerMinuteOwn = ownMs > 0 ? ownUnits * 60000.0 / ownMs : 0;
  // Hands the station's next number back, so the following measurement goes on from there.
  serial = station.serial();
  unsetenv("PELMO_SIM_PROBES");
  row.unitsPerMinute = wallMs > 0 ? units * 60000.0 / wallMs : 0;
  // The probe counters ran through both phases, so they are divided by the wall time of both: 300
  // ms busy in 6000 ms gives 0.05, printed as 5.0 %.
  row.probeBusyShare = (wallMs + ownMs) > 0 ? timed->busyMs / (wallMs + ownMs) : 0;
  row.meanSessionMs = timed->sessions > 0 ? timed->busyMs / timed->sessions : 0;
  row.longestWaitMs = timed->longestWaitMs;
  return row;
}

// An emulated Cortex-M3 (QEMU's mps2-an385) for one unit: halted, its GDB server on a free
// loopback port, the chip identity at 0x00081A20; stopped by its pid.
struct QemuUnit {
  pid_t pid = -1;
  int port = 0;
  QemuUnit(const fs::path& dir, const std::string& chipHex) {
    const fs::path chip = dir / ("chip-" + chipHex + ".bin");
    {
      std::ofstream out(chip, std::ios::binary);
      // Turns each pair of hex digits into one byte in the order of the text, so 16 digits give 8
      // bytes. The enclosing block closes the file before QEMU is started to load it.
      for (std::size_t i = 0; i + 1 < chipHex.size(); i += 2) out.put(static_cast<char>(std::stoi(chipHex.substr(i, 2), nullptr, 16)));
    }
    // Binding to port 0 lets the kernel choose a free port, and `getsockname` tells which one. The
    // socket is closed again because QEMU has to bind that port itself.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(probe, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(probe);
    pid = fork();
    if (pid == 0) {
      // Detaches QEMU from the terminal, so it neither reads its input nor writes into the result
      // table.
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string gdb = "tcp:127.0.0.1:" + std::to_string(port);
      const std::string loader = "loader,file=" + chip.string() + ",addr=0x00081A20";
      // `-S` keeps the processor stopped at start, and the loader device puts the chip file at its
      // address in the emulated memory.
      execlp("qemu-system-arm", "qemu-system-arm", "-M", "mps2-an385", "-S", "-nographic", "-monitor", "none", "-serial",
             "null", "-gdb", gdb.c_str(), "-device", loader.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    // Looks up to 200 times, 50 ms apart, so for about 10 seconds; after that the constructor
    // returns even without a listener.
    for (int i = 0; i < 200; ++i) {
      std::ifstream tcp("/proc/net/tcp");
      for (std::string line; std::getline(tcp, line);) {
        // No remote end and state 0A mean a listening socket. Reading the table instead of
        // connecting leaves the GDB server without a client until the burn.
        if (line.find(std::string(local) + " 00000000:0000 0A") != std::string::npos) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~QemuUnit() {
    if (pid > 0) {
      // The emulated machine holds nothing worth keeping, so it is killed outright; the wait reaps
      // it.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

struct QemuRow {
  double cycleMs = 0;      // press to verdict
  double loaderMs = 0;     // the batch file's runs inside it
  double gdbAloneMs = 0;   // gdb-multiarch loading the same three images, nothing else
  double readMibS = 0;     // the station's GDB client reading back 300 KiB
};

// One unit at a time on a fresh emulated target (three images: firmware, ID, parameters), then
// gdb-multiarch alone loading the same images into another fresh target.
QemuRow MeasureQemu(const fs::path& folder, const std::string& baseUrl, int units, int& serial) {
  std::vector<double> cycles;
  std::vector<double> loaders;
  std::vector<double> alone;
  std::vector<double> reads;
  std::mt19937 rng(std::random_device{}());
  for (int u = 0; u < units; ++u) {
    char chip[17];
    std::snprintf(chip, sizeof chip, "%08X%08X", static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
    // Unlike `Measure`, each unit gets a new emulator and a new station, because the server's port
    // differs each time. Both are ready before the clock starts.
    const QemuUnit target(folder, chip);
    pelmo::station::StationOptions options;
    options.exeDir = folder.string() + "/";
    options.settings.serverBaseUrl = baseUrl;
    options.settings.probeKind = "gdb";
    options.settings.gdbServer = target.address();
    options.settings.loaderBatch = "pelmo-gdb.sh";
    QuietUi ui;
    pelmo::station::Station station(options, ui);
    (void)station.OnLogin();
    station.SelectModel(0);
    (void)station.ImportParameters((folder / "Q57parameters.txt").string());
    // Adds the parameter image to the burn, so the values imported in the line above have to be in
    // place first.
    station.SetBurnParameters(true);
    station.SetSerial(serial++);
    const auto start = Clock::now();
    const pelmo::station::BurnReport report = station.OnBurn();
    const double cycle = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (report.outcome != pelmo::station::BurnOutcome::Verified) {
      std::fprintf(stderr, "qemu unit %d: %s %s\n", u, pelmo::station::BurnOutcomeCode(report.outcome),
                   report.failure ? report.failure->reason.c_str() : "");
      // Also skips the comparison load and the read-back, so all four medians come from verified
      // units only.
      continue;
    }
    double loader = 0;
    for (const auto& image : report.images) {
      for (const auto& run : image.runs) loader += static_cast<double>(run.duration.count());
    }
    cycles.push_back(cycle);
    loaders.push_back(loader);

    // A second emulator with the same chip identity, so gdb-multiarch starts from an untouched
    // target while the burned one stays up for the read-back.
    const QemuUnit bare(folder, chip);
    const auto loadStart = Clock::now();
    for (const auto& image : report.images) {
      // `-nx` ignores the user's gdb start-up files, and `-batch` ends gdb after the commands.
      // `disconnect` closes the session before gdb exits, so the emulator stays up for the next
      // image.
      const std::string load = "gdb-multiarch -batch -nx -ex 'file " + (folder / image.name).string() +
                               "' -ex 'target extended-remote " + bare.address() + "' -ex load -ex disconnect >/dev/null 2>&1";
      if (std::system(load.c_str()) != 0) std::fprintf(stderr, "gdb-multiarch could not load %s\n", image.name.c_str());
    }
    alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count());

    // 307200 bytes, the size of the generated firmware, read from its start address.
    constexpr std::uint32_t kReadBack = 300 * 1024;
    const auto readStart = Clock::now();
    const pelmo::probe::ProbeSession read = pelmo::probe::RunGdbSession(
        target.address(), {{{0x00100000, kReadBack, kReadBack}}, false, std::nullopt, {}}, std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - readStart).count();
    // Only a completed read counts. 307200 bytes are about 0.293 MiB, so a read of 0.1 s gives
    // roughly 2.9 MiB/s.
    if (read.status == pelmo::probe::ProbeStatus::Read) reads.push_back(kReadBack / 1048576.0 / seconds);
  }
  return {Median(cycles), Median(loaders), Median(alone), Median(reads)};
}

}  // namespace

// Runs the measurements one after another against one trial server and prints a row for each
// figure. Simulator settings travel through environment variables, so each section sets or clears
// them before it measures.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pelmo-burn-bench STATION_DIR [UNITS]\n");
    return 2;
  }
  const fs::path built = fs::absolute(argv[1]);
  // At least 3 units, 7 by default. Text that is not a number counts as 0 and so becomes 3.
  const int units = argc > 2 ? std::max(3, std::atoi(argv[2])) : 7;
  // The process number in the name keeps the folders of simultaneous runs apart.
  const fs::path root = fs::temp_directory_path() / ("pelmo-burn-bench-" + std::to_string(getpid()));
  const fs::path folder = root / "station";
  fs::create_directories(root / "server" / "products");
  fs::create_directories(folder);
  for (const char* f : {"pelmo.sh", "foo.hex", "q58_parameters.hex"}) fs::copy_file(built / f, folder / f);
  fs::copy(built / "sim", folder / "sim", fs::copy_options::recursive);
  // Written before the server starts, so the product file is in its folder from the outset.
  Write(root / "server" / "products" / "Q58A.hex", Firmware(300));
  TrialServer server(built / "pelmo-trial-server", root / "server");

  // Shared by all measurements, which take it by reference and move it on. It starts at the
  // smallest six-digit number.
  int serial = 100000;
  std::printf("%-58s %12s\n", ("burn cycle (median of " + std::to_string(units) + " units)").c_str(), "value");
  setenv("PELMO_SIM_LOADER_SPEED_KIBS", "100", 1);
  const Row realistic = Measure(built, folder, server.baseUrl, units, true, true, serial);
  std::printf("%-58s %9.0f ms\n", "realistic loader (300 KiB at 100 KiB/s): press to verdict", realistic.cycleMs);
  std::printf("%-58s %9.0f ms\n", "  of which loader runs", realistic.loaderMs);
  // With a cycle of 3300 ms and 3000 ms of loader time this prints 9.1 %. The lower bound of 1
  // avoids a division by zero when no unit was verified.
  std::printf("%-58s %10.1f %%\n", "  station overhead",
              100.0 * (realistic.cycleMs - realistic.loaderMs) / std::max(1.0, realistic.cycleMs));

  unsetenv("PELMO_SIM_LOADER_SPEED_KIBS");
  const Row instant = Measure(built, folder, server.baseUrl, units, true, true, serial);
  // Each of these two runs differs from `instant` in one switch, so the difference of the medians
  // is the cost of that step. The runs are separate, so a small cost can come out slightly
  // negative.
  const Row idOnly = Measure(built, folder, server.baseUrl, units, false, true, serial);
  const Row noRecord = Measure(built, folder, server.baseUrl, units, true, false, serial);
  std::printf("%-58s %9.1f ms\n", "instant loader: press to verdict", instant.cycleMs);
  std::printf("%-58s %9.1f ms\n", "  of which loader runs", instant.loaderMs);
  std::printf("%-58s %9.1f ms\n", "  station overhead", instant.cycleMs - instant.loaderMs);
  std::printf("%-58s %9.1f ms\n", "full read-back of 300 KiB (verify.images) per device",
              instant.cycleMs - idOnly.cycleMs);
  std::printf("%-58s %9.1f ms\n", "production record writes per device", instant.cycleMs - noRecord.cycleMs);

  // Lanes: several probes, several devices at once; the realistic loader again.
  const int rounds = std::max(2, units / 3);
  setenv("PELMO_SIM_LOADER_SPEED_KIBS", "100", 1);
  std::printf("\n%-58s %12s\n", ("lanes, realistic loader (" + std::to_string(rounds) + " rounds of fresh devices)").c_str(),
              "value");
  double oneLane = 0;
  double oneLaneOwn = 0;
  // One lane has to come first, because its rates are the base for the ratios of the others.
  for (const int lanes : {1, 2, 4, 8}) {
    const LaneRow row = MeasureLanes(built, folder, server.baseUrl, lanes, rounds, serial);
    if (lanes == 1) {
      oneLane = row.unitsPerMinute;
      oneLaneOwn = row.unitsPerMinuteOwn;
    }
    const std::string name = std::to_string(lanes) + (lanes == 1 ? " lane" : " lanes");
    std::printf("%-58s %8.1f /min\n", (name + ": units per minute").c_str(), row.unitsPerMinute);
    // Perfect scaling would give a ratio equal to the number of lanes; the target allows a tenth
    // less, so 3.6 for four lanes.
    std::printf("%-58s %9.2f x  (target >= %.1f)\n", "  ratio to one lane", oneLane > 0 ? row.unitsPerMinute / oneLane : 0,
                0.9 * lanes);
    std::printf("%-58s %8.1f /min\n", "  each lane started again on its own: units per minute", row.unitsPerMinuteOwn);
    std::printf("%-58s %9.2f x  (target >= %.1f)\n", "  ratio to one lane",
                oneLaneOwn > 0 ? row.unitsPerMinuteOwn / oneLaneOwn : 0, 0.9 * lanes);
    std::printf("%-58s %10.1f %%\n", "  probe sessions (chip identity, read-back): busy", 100.0 * row.probeBusyShare);
    std::printf("%-58s %9.1f ms\n", "  mean probe session", row.meanSessionMs);
    std::printf("%-58s %9.1f ms\n", "  longest wait for the probe driver", row.longestWaitMs);
    if (row.failed > 0) std::printf("%-58s %12d\n", "  units not verified", row.failed);
  }
  unsetenv("PELMO_SIM_LOADER_SPEED_KIBS");

  // A target the project did not write: QEMU's Cortex-M3 behind its GDB server.
  fs::copy_file(built / "pelmo-gdb.sh", folder / "pelmo-gdb.sh");
  fs::copy_file(built / "Q57parameters.txt", folder / "Q57parameters.txt");
  // Half the units, but at least 3: 7 gives 3 and 12 gives 6.
  const int qemuUnits = std::max(3, units / 2);
  const QemuRow qemu = MeasureQemu(folder, server.baseUrl, qemuUnits, serial);
  std::printf("\n%-58s %12s\n", ("QEMU mps2-an385 through its GDB server (median of " + std::to_string(qemuUnits) + " units)").c_str(),
              "value");
  std::printf("%-58s %9.0f ms\n", "press to verdict (300 KiB firmware, ID, parameters)", qemu.cycleMs);
  std::printf("%-58s %9.0f ms\n", "  of which pelmo-gdb.sh runs (load and compare)", qemu.loaderMs);
  std::printf("%-58s %9.0f ms\n", "gdb-multiarch loading the same three images alone", qemu.gdbAloneMs);
  // The first figure includes the station's own work around the loads, the second only the loads,
  // so 1.10 means 10 % on top.
  std::printf("%-58s %9.2f x  (goal <= 1.10)\n", "  ratio: press to verdict / gdb-multiarch alone",
              qemu.gdbAloneMs > 0 ? qemu.cycleMs / qemu.gdbAloneMs : 0);
  std::printf("%-58s %9.2f x\n", "  ratio: press to verdict / the batch file's runs",
              qemu.loaderMs > 0 ? qemu.cycleMs / qemu.loaderMs : 0);
  std::printf("%-58s %7.1f MiB/s  (goal >= 2)\n", "station's GDB client: read-back of 300 KiB", qemu.readMibS);

  // With an error code `remove_all` does not throw, so a leftover file does not change the exit
  // status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
