#include "station/station.h"

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/interrupt.h"
#include "platform/trace.h"
#include "record/identity.h"
#include "station/burn_run.h"
#include "station/lanes.h"
#include "text/split_text.h"

namespace pelmo::station {
namespace {

// A pause that ends early when the station is told to end.
void InterruptiblePause(std::chrono::milliseconds ms) {
  const int fd = platform::InterruptFd();
  if (fd < 0) {
    std::this_thread::sleep_for(ms);
    return;
  }
  pollfd p{fd, POLLIN, 0};
  (void)poll(&p, 1, static_cast<int>(ms.count()));
}

}  // namespace

Station::Station(StationOptions options, StationUi& ui)
    : m_options(std::move(options)), m_ui(ui), m_serials(LocalSerialAllocator(kSerialMin)) {
  m_lanes = LanesOf(m_options.settings);
  m_laneStates.resize(m_lanes.size());
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) m_options.probe = DriverProbe(m_options.settings.probeDriver);
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  m_recordContext = {record::StationName(m_options.exeDir), PELMO_VERSION, record::OsUserName()};
  UseGuestAccount();
}

std::string Station::RecordPath() const {
  const std::filesystem::path path(m_options.settings.recordPath);
  return path.is_absolute() ? path.string() : exeDir() + m_options.settings.recordPath;
}

std::string Station::OpenRecord(std::unique_ptr<record::Record>& slot) {
  if (slot) return {};
  // Lanes open their connections at once; the schema is brought up to date by one of them.
  const std::lock_guard turn(m_recordOpening);
  auto opened = record::Open(RecordPath());
  if (!opened.ok()) {
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  slot = std::move(opened.value);
  return {};
}

LaneFiles Station::FilesOf(const Lane& lane) const { return LaneFilesOf(m_options.exeDir, lane); }

bool Station::LaneBusy(int number) const {
  const std::lock_guard lock(m_mutex);
  return number >= 1 && static_cast<std::size_t>(number) <= m_laneStates.size() &&
         m_laneStates[static_cast<std::size_t>(number) - 1].busy;
}

bool Station::AnyLaneBusy() const {
  const std::lock_guard lock(m_mutex);
  return std::any_of(m_laneStates.begin(), m_laneStates.end(), [](const LaneState& s) { return s.busy; });
}

void Station::OnStart() {
  if (!m_options.keepRecord || !OpenRecord().empty()) return;
  record::Record* const record = m_laneStates.front().record.get();
  const auto marked = record->MarkInterrupted(m_recordContext.station);
  if (marked.ok() && marked.value > 0) m_ui.AppendText({TextId::InterruptedBurnsMarked, {std::to_string(marked.value)}});
  // With several lanes a serial issued to a unit that failed is skipped for good, also when it
  // is the highest: the server has it bound to that unit's chip.
  const auto highest = m_lanes.size() > 1 ? record->HighestIssuedSerial() : record->HighestUsedSerial();
  if (highest.ok() && highest.value) {
    m_serials->StartAt(*highest.value + 1);
    m_ui.SerialChanged(*highest.value + 1);
  }
}

void Station::SetCredentials(std::string user, std::string password) {
  const std::lock_guard lock(m_mutex);
  m_userName = std::move(user);
  m_password = std::move(password);
}

void Station::UseGuestAccount() {
  SetCredentials(m_options.settings.guestUser, m_options.settings.guestPassword);
}

BurnInputs Station::InputsLocked() const {
  BurnInputs inputs;
  if (m_selection >= 0 && static_cast<std::size_t>(m_selection) < m_productList.size()) {
    text::SplitText(m_productList[static_cast<std::size_t>(m_selection)], ",", inputs.entry);
  }
  if (!inputs.entry.empty()) {
    inputs.productStale =
        std::find(m_staleProducts.begin(), m_staleProducts.end(), inputs.entry.front()) != m_staleProducts.end();
    inputs.productUrl = ProductUrl(inputs.entry);
  }
  inputs.burnParameters = m_burnParameters;
  inputs.userName = m_userName;
  return inputs;
}

BurnReport Station::OnBurn() { return BurnLane(1, m_ui); }

BurnReport Station::BurnLane(int number, StationUi& ui) {
  if (number < 1 || static_cast<std::size_t>(number) > m_lanes.size()) {
    BurnReport report;
    report.lane = number;
    report.failure = BurnFailure{FailureStep::Select, {}, 0, "no-such-lane", "the station has no lane " + std::to_string(number)};
    return report;
  }
  return RunLane(static_cast<std::size_t>(number) - 1, ui, m_serials->Reserve());
}

std::vector<BurnReport> Station::BurnAllLanes(const std::function<StationUi&(const Lane&)>& uiOf) {
  std::vector<BurnReport> reports(m_lanes.size());
  std::vector<StationUi*> uis;
  std::vector<int> serials;
  // Serials in lane order, before any lane starts: lane 1 gets the first.
  for (const Lane& lane : m_lanes) {
    uis.push_back(&uiOf(lane));
    serials.push_back(m_serials->Reserve());
  }
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < m_lanes.size(); ++i) {
      running.emplace_back([this, i, &reports, &uis, &serials] { reports[i] = RunLane(i, *uis[i], serials[i]); });
    }
  }
  return reports;
}

BurnReport Station::RunLane(std::size_t index, StationUi& ui, int serial) {
  const Lane& lane = m_lanes[index];
  LaneState& state = m_laneStates[index];
  BurnInputs inputs;
  {
    const std::lock_guard lock(m_mutex);
    if (state.busy) {
      m_serials->Release(serial);
      BurnReport report;
      report.lane = lane.number;
      report.probe = lane.probe;
      report.serial = serial;
      report.failure = BurnFailure{FailureStep::Select, {}, 0, "lane-busy", "the lane is still burning"};
      return report;
    }
    state.busy = true;
    inputs = InputsLocked();
  }
  const bool severalLanes = m_lanes.size() > 1;
  inputs.serial = serial;
  inputs.lane = lane;
  inputs.files = FilesOf(lane);
  inputs.announceNextSerial = !severalLanes;
  inputs.fetchTurn = &m_productFetching;

  RecordHook hook;
  std::optional<BurnRecorder> recorder;
  if (m_options.keepRecord) {
    hook.path = RecordPath();
    hook.openError = OpenRecord(state.record);
    if (state.record) {
      recorder.emplace(*state.record, m_recordContext);
      hook.recorder = &*recorder;
      hook.record = state.record.get();
    }
  }
  BurnRun run(m_options, *m_options.retry, ui, std::move(inputs), hook);
  BurnReport report = run.Run();
  // A record that failed during the burn is opened afresh at the next press.
  if (recorder && recorder->failed()) state.record.reset();

  // One lane: the serial stays after a failure and advances once the unit carries it. Several
  // lanes: a serial that stood for a unit whose encoded ID was issued is never handed out again
  // (the record shows it as skipped), nor one the record found on another chip.
  const bool carried = report.nextSerial > serial;
  const bool spent = severalLanes && (!report.encodedId.empty() || report.outcome == BurnOutcome::Refused);
  if (carried || spent) {
    m_serials->Commit(serial);
  } else {
    m_serials->Release(serial);
  }
  if (severalLanes) {
    report.nextSerial = m_serials->NextFree();
    ui.SerialChanged(report.nextSerial);
  }

  const std::lock_guard lock(m_mutex);
  if (report.productFetched) std::erase(m_staleProducts, report.model);
  state.busy = false;
  return report;
}

}  // namespace pelmo::station
