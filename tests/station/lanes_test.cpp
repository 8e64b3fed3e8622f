// Several lanes in one station, in-process: each lane's own probe, device, loader runs and files,
// serials from one allocator while lanes burn at once.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "record/record.h"
#include "station/burn_run.h"
#include "station/serial_allocator.h"
#include "tests/station/fake_station.h"

namespace pelmo::test {
namespace {

using station::BurnOutcome;
using station::BurnReport;

constexpr std::uint32_t kFirstProbe = 58000010;

// A line of several probes, each with a device of its own; a probe not listed is not on USB.
// Lanes call from threads of their own, so every call is locked.
struct LaneLine {
  std::mutex mutex;
  std::map<std::uint32_t, std::shared_ptr<FakeDevice>> devices;
  std::map<std::uint32_t, std::deque<loader::AttemptResult>> firmwareFaults;  // per probe
  std::set<std::uint32_t> absent;                                             // not on USB
  std::vector<loader::LoaderJob> jobs;
  std::map<std::string, int> encodedIds;  // chip ID text -> requests

  std::shared_ptr<FakeDevice> Device(std::uint32_t probe) {
    auto& d = devices[probe];
    if (!d) {
      d = std::make_shared<FakeDevice>();
      d->chipId = {0x10, 0x20, 0x30, 0x40, static_cast<std::uint8_t>(probe >> 24), static_cast<std::uint8_t>(probe >> 16),
                   static_cast<std::uint8_t>(probe >> 8), static_cast<std::uint8_t>(probe)};
    }
    return d;
  }
};

class LaneProbe : public station::ProbePort {
 public:
  explicit LaneProbe(std::shared_ptr<LaneLine> line) : m_line(std::move(line)) {}
  probe::ProbeSession Session(const probe::SessionRequest& request) override {
    probe::ProbeSession s;
    for (const auto& read : request.reads) s.buffers.emplace_back(std::max<std::size_t>(read.bufferSize, read.length), 0);
    const std::lock_guard lock(m_line->mutex);
    if (!request.probeSerial || m_line->absent.contains(*request.probeSerial)) {
      s.status = probe::ProbeStatus::NotSelected;
      s.driverError = "no such probe";
      return s;
    }
    const auto device = m_line->Device(*request.probeSerial);
    s.status = probe::ProbeStatus::Read;
    for (std::size_t r = 0; r < request.reads.size(); ++r) {
      for (std::uint32_t i = 0; i < request.reads[r].length; ++i) s.buffers[r][i] = device->At(request.reads[r].address + i);
    }
    return s;
  }

 private:
  std::shared_ptr<LaneLine> m_line;
};

class LaneLoader : public station::LoaderPort {
 public:
  explicit LaneLoader(std::shared_ptr<LaneLine> line) : m_line(std::move(line)) {}
  loader::LoaderRun Run(const loader::LoaderJob& job) override {
    loader::LoaderRun run;
    const text::HexContent content = text::ReadHexFile(job.hexPath);
    const std::lock_guard lock(m_line->mutex);
    m_line->jobs.push_back(job);
    if (job.extraArgs.size() != 1) return run;  // NotStarted: every lane here names its probe
    const auto probe = static_cast<std::uint32_t>(std::stoul(job.extraArgs[0]));
    auto& faults = m_line->firmwareFaults[probe];
    if (job.hexPath.ends_with("/Q58A.hex") && !faults.empty()) {
      run.result = faults.front();
      faults.pop_front();
      return run;
    }
    const auto device = m_line->Device(probe);
    for (const auto& chunk : content.chunks) {
      for (std::size_t i = 0; i < chunk.bytes.size(); ++i) device->memory[chunk.address + static_cast<std::uint32_t>(i)] = chunk.bytes[i];
    }
    run.result = loader::AttemptResult::Passed;
    return run;
  }

 private:
  std::shared_ptr<LaneLine> m_line;
};

class LaneServer : public station::ServerPort {
 public:
  LaneServer(std::shared_ptr<LaneLine> line, std::shared_ptr<FakeServer> server)
      : m_line(std::move(line)), m_server(std::move(server)) {}
  net::FormReply Login(const std::string& user, const std::string& password) override {
    return m_server->Login(user, password);
  }
  // Each chip and serial its own ID: the serial's digits behind the chip's first six.
  net::FormReply EncodedId(const std::string&, const std::string& mac, const std::string& serial) override {
    const std::lock_guard lock(m_line->mutex);
    ++m_line->encodedIds[mac];
    return FakeServer::Ok(mac.substr(6, 6) + serial);
  }
  net::TransferInfo Download(const std::string& url, const std::string& localPath) override {
    const std::lock_guard lock(m_line->mutex);
    return m_server->Download(url, localPath);
  }

 private:
  std::shared_ptr<LaneLine> m_line;
  std::shared_ptr<FakeServer> m_server;
};

struct Lanes : FakeLine {
  std::shared_ptr<LaneLine> lanes = std::make_shared<LaneLine>();
  std::vector<std::unique_ptr<RecordingUi>> uis;

  std::unique_ptr<station::Station> LoggedIn(int count) {
    station::StationOptions options;
    options.exeDir = folder.dir();
    for (int i = 0; i < count; ++i) {
      options.settings.lanes.push_back({"L" + std::to_string(i + 1), kFirstProbe + static_cast<std::uint32_t>(i), {}});
      uis.push_back(std::make_unique<RecordingUi>());
    }
    options.probe = std::make_shared<LaneProbe>(lanes);
    options.loader = std::make_shared<LaneLoader>(lanes);
    options.server = std::make_shared<LaneServer>(lanes, server);
    options.pause = [](std::chrono::milliseconds) {};
    auto s = std::make_unique<station::Station>(options, ui);
    s->OnStart();
    (void)s->OnLogin();
    s->SelectModel(0);
    return s;
  }

  std::vector<BurnReport> BurnAll(station::Station& s) {
    return s.BurnAllLanes([this](const station::Lane& lane) -> station::StationUi& { return *uis[lane.number - 1]; });
  }
};

TEST(Lanes, EveryLaneBurnsItsOwnDeviceWithItsOwnSerialAndFiles) {
  Lanes line;
  auto station = line.LoggedIn(4);
  station->SetSerial(100000);
  const auto reports = line.BurnAll(*station);
  ASSERT_EQ(reports.size(), 4u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const BurnReport& r = reports[i];
    const std::uint32_t probe = kFirstProbe + static_cast<std::uint32_t>(i);
    SCOPED_TRACE(probe);
    EXPECT_EQ(r.outcome, BurnOutcome::Verified) << (r.failure ? std::string(pelmo::station::FailureCodeWord(r.failure->code)) + ": " + r.failure->reason : "");
    EXPECT_EQ(r.lane, static_cast<int>(i) + 1);
    EXPECT_EQ(r.serial, 100000 + static_cast<int>(i));
    EXPECT_EQ(r.probe, probe);
    // The device holds the ID record of its own chip and its own serial.
    const auto device = line.lanes->Device(probe);
    std::string id;
    for (std::uint32_t a = 0; a < 6; ++a) id += static_cast<char>(device->At(0x0015A006 + a));
    EXPECT_EQ(id, std::to_string(r.serial));
    char probeHex[9];
    std::snprintf(probeHex, sizeof probeHex, "%08X", static_cast<unsigned>(probe));
    EXPECT_EQ(r.chipId.substr(8, 8), probeHex);
    // Each lane's log is its own.
    EXPECT_NE(std::find(line.uis[i]->log.begin(), line.uis[i]->log.end(), "序列号:" + std::to_string(r.serial)),
              line.uis[i]->log.end());
  }
  // Lane 1 keeps the folder's names, lane N writes under lanes/N/; the probe is the third argument.
  std::set<std::string> idImages;
  for (const auto& job : line.lanes->jobs) {
    ASSERT_EQ(job.extraArgs.size(), 1u);
    const int lane = static_cast<int>(std::stoul(job.extraArgs[0]) - kFirstProbe) + 1;
    const std::string own = lane == 1 ? line.folder.dir() : line.folder.dir() + "lanes/" + std::to_string(lane) + "/";
    EXPECT_TRUE(job.logPath.starts_with(own + "logs/")) << job.logPath;
    if (job.hexPath.ends_with("dst_foo.hex")) {
      EXPECT_EQ(job.hexPath, own + "dst_foo.hex");
      idImages.insert(job.hexPath);
    } else {
      EXPECT_EQ(job.hexPath, line.folder.dir() + "Q58A.hex");
    }
  }
  EXPECT_EQ(idImages.size(), 4u);
  EXPECT_EQ(station->serial(), 100004);

  const auto record = record::Open((line.folder.path() / "pelmo-records.sqlite").string());
  ASSERT_TRUE(record.ok()) << record.error;
  const auto rows = record.value->Query({});
  ASSERT_TRUE(rows.ok());
  std::set<std::pair<int, std::string>> lanesAndProbes;
  for (const auto& e : rows.value) lanesAndProbes.insert({e.row.lane, e.row.probe.value_or("")});
  EXPECT_EQ(lanesAndProbes, (std::set<std::pair<int, std::string>>{
                                {1, "58000010"}, {2, "58000011"}, {3, "58000012"}, {4, "58000013"}}));
}

TEST(Lanes, OneLaneOnItsOwnWhileAnotherIsBusy) {
  Lanes line;
  auto station = line.LoggedIn(2);
  station->SetSerial(200000);
  // Lane 2 alone; a lane that does not exist does not start.
  const BurnReport second = station->BurnLane(2, *line.uis[1]);
  EXPECT_EQ(second.outcome, BurnOutcome::Verified);
  EXPECT_EQ(second.serial, 200000);
  EXPECT_EQ(line.uis[1]->serials.back(), 200001);
  const BurnReport none = station->BurnLane(3, *line.uis[0]);
  EXPECT_EQ(none.outcome, BurnOutcome::NotStarted);
  ASSERT_TRUE(none.failure);
  EXPECT_EQ(none.failure->code, pelmo::station::FailureCode::NoSuchLane);
  EXPECT_FALSE(station->AnyLaneBusy());
}

// A press on some of the lanes: those named burn, in the order named (serials follow it), the
// others stay idle, and a number the station has no lane for gets its own report.
TEST(Lanes, TheLanesNamedBurnInTheirOrder) {
  Lanes line;
  auto station = line.LoggedIn(3);
  station->SetSerial(300000);
  const auto reports = station->BurnLanes(
      {3, 7, 1}, [&line](const station::Lane& lane) -> station::StationUi& { return *line.uis[lane.number - 1]; });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].lane, 3);
  EXPECT_EQ(reports[0].outcome, BurnOutcome::Verified);
  EXPECT_EQ(reports[0].serial, 300000);
  EXPECT_EQ(reports[1].lane, 7);
  EXPECT_EQ(reports[1].outcome, BurnOutcome::NotStarted);
  ASSERT_TRUE(reports[1].failure);
  EXPECT_EQ(reports[1].failure->code, pelmo::station::FailureCode::NoSuchLane);
  EXPECT_EQ(reports[2].lane, 1);
  EXPECT_EQ(reports[2].outcome, BurnOutcome::Verified);
  EXPECT_EQ(reports[2].serial, 300001);
  // Lane 2 was not pressed: its probe's loader never ran and its log is empty.
  for (const auto& job : line.lanes->jobs) EXPECT_NE(job.extraArgs, std::vector<std::string>{std::to_string(kFirstProbe + 1)});
  EXPECT_TRUE(line.uis[1]->log.empty());
  EXPECT_EQ(station->serial(), 300002);
  EXPECT_FALSE(station->AnyLaneBusy());
}

// Login, parameter import and the test command change or use what every lane's burn reads:
// the station itself refuses them while a lane burns, whoever asks.
TEST(Lanes, LoginImportAndTestAreRefusedWhileALaneBurns) {
  Lanes line;
  auto station = line.LoggedIn(2);
  station->SetSerial(300000);
  const std::string parameterFile = (line.folder.path() / "params.txt").string();
  test::WriteFile(parameterFile, "");
  struct AskingUi : RecordingUi {
    std::function<void()> whileFlashing;
    void Progress(const station::ProgressEvent& event) override {
      RecordingUi::Progress(event);
      if (event.step == station::BurnStep::Flashing && whileFlashing) std::exchange(whileFlashing, nullptr)();
    }
  } laneUi;
  std::optional<station::LoginReport> login;
  std::optional<station::ImportReport> import;
  std::optional<station::TestReport> test;
  laneUi.whileFlashing = [&] {
    login = station->OnLogin();
    import = station->ImportParameters(parameterFile);
    test = station->OnTest();
  };
  const std::size_t logBefore = line.ui.log.size();
  const BurnReport burn = station->BurnLane(1, laneUi);
  EXPECT_EQ(burn.outcome, BurnOutcome::Verified);
  ASSERT_TRUE(login && import && test);
  EXPECT_TRUE(login->lanesBusy);
  EXPECT_TRUE(import->lanesBusy);
  EXPECT_FALSE(import->fileRead);
  EXPECT_TRUE(test->lanesBusy);
  // Nothing was asked of the server or written to the station's log meanwhile.
  EXPECT_EQ(test->transfer.httpStatus, 0);
  EXPECT_EQ(line.ui.log.size(), logBefore);
  EXPECT_TRUE(line.ui.boxes.empty());

  // With no lane burning, the same calls run.
  EXPECT_FALSE(station->OnLogin().lanesBusy);
  EXPECT_FALSE(station->OnTest().lanesBusy);
}

// The station's allocator alone under threads: a serial is held by one unit at a time, whether
// it was asked for exactly or as the next free one.
TEST(SerialAllocator, ConcurrentLanesNeverShareASerial) {
  const auto serials = station::LocalSerialAllocator();
  std::mutex mutex;
  std::set<int> held;
  std::atomic<bool> clash{false};
  std::vector<std::jthread> lanes;
  for (int t = 0; t < 8; ++t) {
    lanes.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      const record::SerialHolder holder{"station", t + 1};
      for (int i = 0; i < 500; ++i) {
        const bool exactly = rng() % 4 == 0;
        const auto got = serials->Hold(nullptr, holder, 100000 + static_cast<int>(rng() % 16),
                                       exactly ? station::HoldMode::Exactly : station::HoldMode::NextFrom);
        if (!got.ok()) {
          EXPECT_TRUE(exactly) << got.error;  // only an exact serial can be taken by another lane
          continue;
        }
        {
          const std::lock_guard lock(mutex);
          if (!held.insert(got.value).second) clash = true;
        }
        {
          const std::lock_guard lock(mutex);
          held.erase(got.value);
        }
        if (rng() % 2) {
          (void)serials->Commit(nullptr, holder, got.value);
        } else {
          (void)serials->Release(nullptr, holder, got.value);
        }
      }
    });
  }
  lanes.clear();
  EXPECT_FALSE(clash);
  EXPECT_EQ(serials->Peek(nullptr, 100000), 100000);  // nothing is held any more
}

// Many rounds of four lanes with faults before and after the encoded ID, a fresh unit on every
// probe each round: no serial on two chips, none lost but those bound to a unit that failed after
// its ID was issued (offered again, moved on from by the next chip), and the record says which.
TEST(Lanes, SerialsUnderManyConcurrentRoundsFollowTheSkipRule) {
  Lanes line;
  auto station = line.LoggedIn(4);
  station->SetSerial(300000);
  std::mt19937 rng(58);
  std::set<int> carried;
  std::set<int> skipped;
  std::set<int> returned;
  std::map<int, std::string> chipOf;
  for (int round = 0; round < 30; ++round) {
    {
      const std::lock_guard lock(line.lanes->mutex);
      line.lanes->absent.clear();
      for (std::uint32_t p = 0; p < 4; ++p) {
        const std::uint32_t probe = kFirstProbe + p;
        // A fresh unit on every probe: a chip identity of its own.
        line.lanes->devices[probe] = std::make_shared<FakeDevice>();
        line.lanes->devices[probe]->chipId = {static_cast<std::uint8_t>(round), 0x20, 0x30, 0x40, 0x58, 0x00, 0x00,
                                              static_cast<std::uint8_t>(p)};
        switch (rng() % 5) {
          case 0: line.lanes->absent.insert(probe); break;  // fails before the ID is issued
          case 1:                                            // fails after it
            line.lanes->firmwareFaults[probe] = {loader::AttemptResult::LogError, loader::AttemptResult::LogError,
                                                 loader::AttemptResult::LogError};
            break;
          default: line.lanes->firmwareFaults[probe].clear();
        }
      }
    }
    for (const BurnReport& r : line.BurnAll(*station)) {
      if (r.outcome == BurnOutcome::Verified) {
        EXPECT_TRUE(carried.insert(r.serial).second) << "serial " << r.serial << " on two chips";
        chipOf[r.serial] = r.chipId;
      } else if (r.encodedId.empty()) {
        returned.insert(r.serial);
      } else {
        EXPECT_EQ(r.outcome, BurnOutcome::FlashFailed);
        skipped.insert(r.serial);
      }
    }
  }
  ASSERT_FALSE(skipped.empty());
  ASSERT_FALSE(returned.empty());
  // Every serial from the first to the next free one is carried or skipped; a serial returned
  // by a lane whose probe was missing went to a later unit.
  const int next = station->serial();
  for (int s = 300000; s < next; ++s) {
    EXPECT_NE(carried.contains(s), skipped.contains(s)) << s;
  }
  for (const int s : skipped) EXPECT_FALSE(carried.contains(s));

  const auto record = record::Open((line.folder.path() / "pelmo-records.sqlite").string());
  ASSERT_TRUE(record.ok()) << record.error;
  const auto check = record.value->Check();
  ASSERT_TRUE(check.ok()) << check.error;
  EXPECT_TRUE(check.value.noDuplicates());
  EXPECT_EQ(std::set<int>(check.value.skippedSerials.begin(), check.value.skippedSerials.end()), skipped);
}

}  // namespace
}  // namespace pelmo::test

namespace pelmo::test {
namespace {

// Without [[lane]] tables: one lane on the default probe, files and batch-file arguments as ever.
TEST(Lanes, OneLaneWithoutTablesKeepsTodaysFilesAndTwoArguments) {
  FakeLine line;
  auto station = line.Station();
  (void)station->OnLogin();
  station->SelectModel(0);
  ASSERT_EQ(station->lanes().size(), 1u);
  EXPECT_FALSE(station->lanes()[0].probe);
  EXPECT_EQ(station->OnBurn().outcome, station::BurnOutcome::Verified);
  ASSERT_FALSE(line.loader->jobs.empty());
  for (const auto& job : line.loader->jobs) {
    EXPECT_TRUE(job.extraArgs.empty());
    EXPECT_TRUE(job.logPath.starts_with(line.folder.dir() + "logs/")) << job.logPath;
  }
  EXPECT_EQ(line.loader->jobs[1].hexPath, line.folder.dir() + "dst_foo.hex");
  EXPECT_FALSE(std::filesystem::exists(line.folder.path() / "lanes"));
}

}  // namespace
}  // namespace pelmo::test
