// The station against targets it did not write: QEMU's Cortex-M3 (mps2-an385) behind its own
// GDB server, images loaded by gdb-multiarch through pelmo-gdb.sh, the chip identity and the
// read-back through the station's GDB client, and the ID image checked by gdb-multiarch reading
// the target on its own.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/trace.h"
#include "probe/gdb_remote.h"
#include "station/doctor.h"
#include "tests/burn/burn_line.h"
#include "tests/record/record_fixture.h"
#include "tests/support/gdb_relay.h"
#include "tests/support/gdb_script_server.h"
#include "tests/support/qemu_target.h"
#include "tests/support/trial_server_id.h"

namespace pelmo::test {
namespace {

using namespace std::chrono_literals;
using station::BurnOutcome;
using station::BurnReport;
using station::FailureCode;

constexpr const char* kChip = "0123456789ABCDEF";

class QemuLine : public BurnLine {
 protected:
  void SetUp() override {
    BurnLine::SetUp();
    ASSERT_TRUE(FindProgram("gdb-multiarch")) << "gdb-multiarch not found (scripts/setup installs it)";
    std::filesystem::copy_file(std::filesystem::path(PELMO_STATION_DIR) / "pelmo-gdb.sh", stationDir + "pelmo-gdb.sh");
    settings.loaderBatch = "pelmo-gdb.sh";
    settings.probeKind = "gdb";
    settings.gdbDeadline = 2s;
    qemuDir = stationDir + "../qemu";
  }

  /// A station logged in as guest, the parameter image imported and chosen: three images a burn.
  std::unique_ptr<station::Station> ThreeImageStation(int model = 0) {
    auto s = MakeStation();
    s->OnLogin();
    s->SelectModel(model);
    EXPECT_TRUE(s->ImportParameters(stationDir + "Q57parameters.txt").written());
    s->SetBurnParameters(true);
    s->SetSerial(100000);
    return s;
  }

  /// `length` bytes at `address` as gdb-multiarch reads them from the target, on its own.
  static std::vector<std::uint8_t> GdbReads(const std::string& server, std::uint32_t address, int length) {
    const auto gdb = FindProgram("gdb-multiarch");
    if (!gdb) return {};
    const ProgramRun run = RunProgram(*gdb, {"-batch", "-nx", "-ex", "target remote " + server, "-ex",
                                             platform::TraceFormat("x/%dxb 0x%08X", length, address), "-ex", "disconnect"});
    std::vector<std::uint8_t> bytes;
    // Lines "0x15a000:\t0x30\t0x31 ...": every byte after the address.
    const std::regex byte("\\t0x([0-9a-f]{2})");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), byte); it != std::sregex_iterator(); ++it) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi((*it)[1].str(), nullptr, 16)));
    }
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(length)) << run.out << run.err;
    return bytes;
  }

  /// The ID record's 12 bytes as the encoded ID text and the serial say, written here from the
  /// record's own rule: six ID bytes, then the serial's six digits as text.
  static std::vector<std::uint8_t> IdBytes(const std::string& encodedId, int serial) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < 12; i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(encodedId.substr(i, 2), nullptr, 16)));
    for (const char c : std::to_string(serial)) bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
  }

  std::vector<BurnReport> BurnAll(station::Station& s, std::vector<std::unique_ptr<RecordingUi>>& uis) {
    return s.BurnAllLanes([&uis](const station::Lane& lane) -> station::StationUi& { return *uis[lane.number - 1]; });
  }

  std::string qemuDir;
};

TEST_F(QemuLine, OneUnitIsFlashedByGdbReadBackThroughTheStationAndRecorded) {
  QemuTarget target(qemuDir, kChip);
  settings.gdbServer = target.address();
  auto station = ThreeImageStation();
  const BurnReport r = station->OnBurn();
  ASSERT_EQ(r.outcome, BurnOutcome::Verified) << (r.failure ? r.failure->reason : "");
  EXPECT_EQ(r.chipId, std::string(kChip) + "0000");
  ASSERT_EQ(r.images.size(), 3u);
  for (const auto& image : r.images) EXPECT_TRUE(image.flashed && image.attempts == 1) << image.name;
  EXPECT_NE(std::find(ui.log.begin(), ui.log.end(), "CHIP ID:" + std::string(kChip) + "0000"), ui.log.end());

  // The record holds the unit, and the ID the server's rule gives for this chip and serial.
  const std::string encodedId = TrialServerId(kSecret, r.chipId, "100000");
  EXPECT_EQ(Sqlite3(station->record().path(), "SELECT serial, chip_id, encoded_id, outcome FROM burns"),
            "100000|" + r.chipId + "|" + encodedId + "|verified\n");
  // gdb-multiarch, not the station, reads what the target holds.
  EXPECT_EQ(GdbReads(target.address(), 0x0015A000, 12), IdBytes(encodedId, 100000));
  EXPECT_EQ(GdbReads(target.address(), 0x00100000, 4), std::vector<std::uint8_t>(4, 0x11));
  // The loader's own log holds GDB's transfer line and its comparison of the section.
  std::ifstream log(r.images[1].runs.at(0).logPath);
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logText.find("\nTransfer rate: "), std::string::npos) << logText;
  EXPECT_NE(logText.find("range 0x15a000 -- 0x15a010: matched."), std::string::npos) << logText;
}

TEST_F(QemuLine, FourLanesFourTargetsFourSerials) {
  std::vector<std::unique_ptr<QemuTarget>> targets;
  std::vector<std::unique_ptr<RecordingUi>> uis;
  for (int n = 1; n <= 4; ++n) {
    targets.push_back(std::make_unique<QemuTarget>(qemuDir, "00000000000000" + std::to_string(10 + n)));
    settings.lanes.push_back({"L" + std::to_string(n), std::nullopt, targets.back()->address()});
    uis.push_back(std::make_unique<RecordingUi>());
  }
  auto station = LoggedInStation();
  station->SetSerial(100000);
  const auto reports = BurnAll(*station, uis);
  ASSERT_EQ(reports.size(), 4u);
  std::set<int> serials;
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const BurnReport& r = reports[static_cast<std::size_t>(n) - 1];
    EXPECT_EQ(r.outcome, BurnOutcome::Verified) << (r.failure ? r.failure->reason : "");
    const std::string chip = "00000000000000" + std::to_string(10 + n) + "0000";
    EXPECT_EQ(r.chipId, chip);
    serials.insert(r.serial);
    EXPECT_EQ(GdbReads(targets[static_cast<std::size_t>(n) - 1]->address(), 0x0015A000, 12),
              IdBytes(TrialServerId(kSecret, chip, std::to_string(r.serial)), r.serial));
  }
  EXPECT_EQ(serials, (std::set<int>{100000, 100001, 100002, 100003}));
}

TEST_F(QemuLine, DoctorReadsTheChipIdentityThroughEachLanesGdbServer) {
  QemuTarget target(qemuDir, kChip);
  // A port nothing listens on: the listener closed at once.
  const std::string refused = [] {
    const LoopbackListener closed;
    return "127.0.0.1:" + std::to_string(closed.port());
  }();
  WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"" + settings.serverBaseUrl +
                                           "\"\n[loader]\nbatch = \"pelmo-gdb.sh\"\n[probe]\nkind = \"gdb\"\n"
                                           "gdb_deadline_ms = 2000\n[[lane]]\ngdb_server = \"" + target.address() +
                                           "\"\n[[lane]]\ngdb_server = \"" + refused + "\"\n");
  std::map<std::string, station::Check> checks;
  for (const station::Check& c : station::CheckStation(stationDir)) checks[c.what] = c;
  ASSERT_TRUE(checks.contains("lane 1 GDB server") && checks.contains("lane 2 GDB server"));
  EXPECT_TRUE(checks["lane 1 GDB server"].passed);
  EXPECT_EQ(checks["lane 1 GDB server"].detail, target.address() + ": answers, chip identity " + kChip + "0000");
  EXPECT_FALSE(checks["lane 2 GDB server"].passed);
  EXPECT_EQ(checks["lane 2 GDB server"].detail, refused + ": connection refused");
  // No driver check where there is no driver.
  EXPECT_FALSE(checks.contains("probe driver"));
}

// One fault of a real line, and what the burn makes of it.
struct Fault {
  const char* name;
  std::function<void()> arrange;  // sets settings.gdbServer, starts what the case needs
  BurnOutcome outcome;
  FailureCode code;
  const char* said;        // in the failure's reason, its last loader error line, or a box
  int firstImageAttempts;  // of the firmware image; 0: not flashed at all
};

// What a fault case keeps running while the station burns.
struct QemuWorld {
  std::vector<std::unique_ptr<QemuTarget>> targets;
  std::unique_ptr<GdbRelay> relay;
  std::unique_ptr<GdbScriptServer> script;
};

TEST_F(QemuLine, FaultsOfTargetsAndServers) {
  QemuWorld world;
  const std::string swapped = stationDir + "../swapped";
  const auto relayed = [&](std::vector<std::string> markers) {
    world.targets.push_back(std::make_unique<QemuTarget>(qemuDir, kChip));
    QemuTarget* target = world.targets.back().get();
    world.relay = std::make_unique<GdbRelay>([target] { return target->port(); });
    world.relay->When(std::move(markers), [target] { target->Kill(); });
    settings.gdbServer = world.relay->address();
  };
  const Fault faults[] = {
      {"QEMU killed during the load",
       [&] { relayed({"X100000,", "M100000,"}); },
       BurnOutcome::FlashFailed, FailureCode::LoaderExitStatus, "Error: GDB did not load the image", 3},
      {"QEMU killed during the read-back",
       // The station's read-back asks for the ID area a packet at a time (2046 bytes with QEMU's
       // packet size); the loader's own comparison asks for 16 bytes there.
       [&] { relayed({"m15a000,7fe"}); },
       BurnOutcome::NotVerified, FailureCode::ProbeReadFailed, "the server closed the connection", 1},
      {"a server that refuses the connection",
       [this] {
         const LoopbackListener closed;
         settings.gdbServer = "127.0.0.1:" + std::to_string(closed.port());
       },
       BurnOutcome::IdFailed, FailureCode::ProbeNotOpen, ": connection refused", 0},
      {"a server answering E01 to reads",
       [&] {
         world.script = std::make_unique<GdbScriptServer>([](const std::string& p) -> std::optional<std::string> {
           if (p.starts_with("m")) return probe::GdbFrame("E01");
           return GdbScriptServer::Target(p, {}, 0x1000);
         });
         settings.gdbServer = world.script->address();
       },
       BurnOutcome::IdFailed, FailureCode::ProbeReadFailed, "the server answered E01 (reading 0x00081A20)", 0},
      {"a server that never answers",
       [&] {
         world.script = std::make_unique<GdbScriptServer>([](const std::string&) { return std::nullopt; });
         settings.gdbServer = world.script->address();
         settings.gdbDeadline = 300ms;
       },
       BurnOutcome::IdFailed, FailureCode::ProbeNotOpen, ": no answer within 300 ms", 0},
      {"another unit swapped in between images",
       [&] {
         world.targets.push_back(std::make_unique<QemuTarget>(qemuDir, kChip));
         world.targets.push_back(std::make_unique<QemuTarget>(qemuDir, "FEDCBA9876543210"));
         const int first = world.targets[0]->port();
         const int second = world.targets[1]->port();
         // The relay goes to the other unit once the firmware's load has ended.
         world.relay = std::make_unique<GdbRelay>([=] { return std::filesystem::exists(swapped) ? second : first; });
         settings.gdbServer = world.relay->address();
         settings.loaderBatch = "swap.sh";
         WriteFile(stationDir + "swap.sh", "#!/bin/sh\n\"$(dirname \"$0\")/pelmo-gdb.sh\" \"$@\" || exit 1\n"
                                                "case $1 in *Q58A.hex) : > '" + swapped + "' ;; esac\n");
         std::filesystem::permissions(stationDir + "swap.sh", std::filesystem::perms::owner_all,
                                      std::filesystem::perm_options::add);
       },
       BurnOutcome::FlashFailed, FailureCode::ChipChanged, "the chip reads FEDCBA98765432100000 before dst_foo.hex", 1},
      // A unit whose memory ends at 1 MiB: the chip identity is there, the firmware's addresses
      // are not (the target drops the writes, and its reads fail).
      {"a HEX image outside the target's memory",
       [&] {
         world.targets.push_back(std::make_unique<QemuTarget>(qemuDir, kChip, "netduino2"));
         settings.gdbServer = world.targets.back()->address();
       },
       BurnOutcome::FlashFailed, FailureCode::LoaderExitStatus, "Error: the target does not hold the image after the load", 3},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    world = {};
    std::filesystem::remove(swapped);
    settings.loaderBatch = "pelmo-gdb.sh";
    settings.gdbDeadline = 2s;
    f.arrange();
    ui = RecordingUi{};
    auto station = ThreeImageStation();
    const BurnReport r = station->OnBurn();
    EXPECT_EQ(r.outcome, f.outcome) << (r.failure ? r.failure->reason : "");
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->code, f.code) << r.failure->reason;
    std::string said = r.failure->reason;
    for (const auto& image : r.images) {
      for (const auto& run : image.runs) said += "\n" + run.errorLine;
    }
    for (const auto& box : ui.boxes) said += "\n" + box.text;
    EXPECT_NE(said.find(f.said), std::string::npos) << said;
    EXPECT_EQ(r.images.empty() ? 0 : r.images[0].attempts, f.firstImageAttempts);
    if (world.relay) {
      EXPECT_TRUE(world.relay->fired() || f.code == FailureCode::ChipChanged);
    }
  }
}

}  // namespace
}  // namespace pelmo::test
