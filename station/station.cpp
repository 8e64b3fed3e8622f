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
#include "station/station_paths.h"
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
    : m_options(std::move(options)),
      m_ui(ui),
      // The policy, once: a station on the line's record holds serials there, any other in memory.
      m_units(m_options.settings.recordUrl.empty() ? LocalSerialAllocator() : LineSerialAllocator()) {
  if (m_options.dataDir.empty()) m_options.dataDir = DataDirOf(m_options.exeDir, m_options.settings);
  m_lanes = LanesOf(m_options.settings);
  m_laneStates.resize(m_lanes.size());
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) {
    m_options.probe = DriverProbe(m_options.settings.probeDriver, RotationOf(m_options.settings.logs));
  }
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  // Every record failure during a burn goes to the journal, the shared record's and a file's alike.
  m_recordContext = {record::StationName(m_options.dataDir), PELMO_VERSION, record::OsUserName(), PendingPath()};
  m_labels = std::make_unique<UnitLabels>(m_options.settings.label);
  UseGuestAccount();
}

std::string Station::RecordPath() const {
  return RecordFileIn(m_options.dataDir, m_options.settings);
}

std::string Station::RecordLocation() const {
  return m_options.settings.recordUrl.empty() ? RecordPath() : m_options.settings.recordUrl;
}

std::string Station::RecordName() const {
  return m_options.settings.recordUrl.empty() ? RecordPath() : record::RedactUrl(m_options.settings.recordUrl);
}

Reprint Station::ReprintLabel(int serial) const {
  auto opened = record::OpenLocation(RecordLocation());
  if (!opened.ok()) {
    Reprint refused;
    refused.label.error = opened.error;
    return refused;
  }
  return station::ReprintLabel(*opened.value, m_options.settings.label, serial);
}

std::string Station::PendingPath() const { return DataPath(m_options, kPendingRecordName); }

record::OpenOptions Station::RecordOptions(std::size_t index) {
  record::OpenOptions options;
  options.reconnect.within = m_options.settings.recordReconnect;
  options.reconnect.every = m_options.settings.recordReconnectEvery;
  options.reconnect.pause = m_options.pause;
  // The press waits for the line's record (a standby taking over) instead of failing at once.
  options.reconnect.waiting = [this, index](std::chrono::milliseconds waited) {
    StationUi* ui = nullptr;
    {
      const std::lock_guard turn(m_laneUiTurn);
      ui = m_laneStates[index].ui;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    platform::Trace("production record: connection lost, reconnecting (" + std::to_string(seconds) + " s)\n");
    (ui ? *ui : m_ui).AppendText({TextId::RecordReconnecting, {std::to_string(seconds)}});
  };
  return options;
}

std::string Station::OpenRecord(std::size_t index) {
  std::unique_ptr<record::Record>& slot = m_laneStates[index].record;
  if (slot) return {};
  // Lanes open their connections at once; the schema is brought up to date by one of them.
  const std::lock_guard turn(m_recordOpening);
  const std::string location = RecordLocation();
  auto opened = record::OpenLocation(location, RecordOptions(index));
  if (!opened.ok()) {
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  // On a record file the lanes take turns; a database server queues them itself.
  slot = record::IsDatabaseUrl(location) ? std::move(opened.value) : TakingTurns(std::move(opened.value), m_recordTurn);
  return {};
}

LaneFiles Station::FilesOf(const Lane& lane) const { return LaneFilesOf(m_options.dataDir, lane); }

bool Station::LaneBusy(int number) const {
  const std::lock_guard lock(m_mutex);
  return number >= 1 && static_cast<std::size_t>(number) <= m_laneStates.size() &&
         m_laneStates[static_cast<std::size_t>(number) - 1].busy;
}

bool Station::AnyLaneBusy() const {
  const std::lock_guard lock(m_mutex);
  return std::any_of(m_laneStates.begin(), m_laneStates.end(), [](const LaneState& s) { return s.busy; });
}

std::string Station::SendPending(record::Record& record) {
  const std::lock_guard turn(m_pendingSending);
  const std::string path = PendingPath();
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return {};
  std::string error;
  {
    auto opened = record::Open(path);
    if (!opened.ok()) return opened.error;
    record::Record& pending = *opened.value;
    // A station that died during an outage left its burn in progress there.
    (void)pending.MarkInterrupted(m_recordContext.station);
    record::QueryFilter page;
    page.limit = 100;
    int sent = 0;
    for (bool more = true; more && error.empty();) {
      const auto burns = pending.Query(page);
      if (!burns.ok()) return burns.error;
      for (const auto& e : burns.value) {
        const auto attempts = pending.Attempts(e.row.uuid);
        if (!attempts.ok()) return attempts.error;
        const auto put = record.PutBurn(e.row, attempts.value);
        if (!put.ok()) {
          error = put.error;
          break;
        }
        // The labels printed for it while it was kept here.
        if (error = SendLabels(pending, record, e.row.uuid); !error.empty()) break;
        ++sent;
      }
      more = static_cast<int>(burns.value.size()) == page.limit;
      if (more) page.beforeId = burns.value.back().id;
    }
    if (!error.empty()) return error;
    platform::Trace("production record: " + std::to_string(sent) + " kept burns sent from " + path + "\n");
  }
  // Every row is in the record now (sending again would change nothing): the file goes.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, missing);
  return {};
}

void Station::OnStart() {
  if (!m_options.keepRecord || !OpenRecord().empty()) return;
  record::Record* const record = m_laneStates.front().record.get();
  // Kept burns first: one the shared record saw begin is completed, not marked interrupted.
  if (const auto error = SendPending(*record); !error.empty()) {
    m_laneStates.front().record.reset();  // opened afresh at the next press
    return;
  }
  const auto marked = record->MarkInterrupted(m_recordContext.station);
  if (marked.ok() && marked.value > 0) m_ui.AppendText({TextId::InterruptedBurnsMarked, {std::to_string(marked.value)}});
  std::optional<int> next;
  if (m_units.lineWide()) {
    // Serials this station held when it ended are free again; the line's next free one follows.
    (void)record->ReleaseStationSerials(m_recordContext.station);
    const auto highest = record->HighestBoundSerial();
    const auto free = record->NextFreeSerial(kSerialMin);
    if (highest.ok() && free.ok() && (highest.value || free.value > kSerialMin)) next = free.value;
  } else {
    // Above every bound serial: one whose encoded ID went to a unit that failed or was killed is
    // that unit's for good.
    const auto highest = record->HighestBoundSerial();
    if (highest.ok() && highest.value) next = *highest.value + 1;
  }
  if (next) m_units.Propose(*next, m_ui);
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

struct Station::LanePress {
  std::size_t index = 0;
  bool laneBusy = false;     ///< the lane was burning already: nothing was readied
  BurnInputs inputs;
  RecordHook hook;
  std::optional<BurnRecorder> recorder;
  UnitClaim claim;
};

BurnReport Station::BurnLane(int number, StationUi& ui) {
  if (number < 1 || static_cast<std::size_t>(number) > m_lanes.size()) {
    BurnReport report;
    report.lane = number;
    report.failure = BurnFailure{FailureStep::Select, {}, 0, FailureCode::NoSuchLane, "the station has no lane " + std::to_string(number)};
    return report;
  }
  return RunLane(PrepareLane(static_cast<std::size_t>(number) - 1, ui), ui);
}

std::vector<BurnReport> Station::BurnAllLanes(const std::function<StationUi&(const Lane&)>& uiOf) {
  std::vector<BurnReport> reports(m_lanes.size());
  std::vector<StationUi*> uis;
  std::vector<LanePress> presses;
  // Readied in lane order before any lane starts: lane 1 gets the first serial.
  for (std::size_t i = 0; i < m_lanes.size(); ++i) {
    uis.push_back(&uiOf(m_lanes[i]));
    presses.push_back(PrepareLane(i, *uis.back()));
  }
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < m_lanes.size(); ++i) {
      running.emplace_back([this, i, &reports, &uis, &presses] { reports[i] = RunLane(std::move(presses[i]), *uis[i]); });
    }
  }
  return reports;
}

Station::LanePress Station::PrepareLane(std::size_t index, StationUi& ui) {
  LanePress press;
  press.index = index;
  const Lane& lane = m_lanes[index];
  LaneState& state = m_laneStates[index];
  {
    const std::lock_guard lock(m_mutex);
    if (state.busy) {
      press.laneBusy = true;
      return press;
    }
    state.busy = true;
    press.inputs = InputsLocked();
  }
  press.inputs.lane = lane;
  press.inputs.files = FilesOf(lane);
  press.inputs.fetchTurn = &m_productFetching;
  {
    const std::lock_guard turn(m_laneUiTurn);
    state.ui = &ui;
  }

  RecordHook& hook = press.hook;
  if (m_options.keepRecord) {
    hook.path = RecordName();
    hook.openError = OpenRecord(index);
    // Burns kept in the journal are sent before the next one starts; until then none starts.
    if (hook.openError.empty()) {
      if (const auto error = SendPending(*state.record); !error.empty()) {
        hook.openError = "burns kept in " + PendingPath() + " cannot be sent yet: " + error;
      }
    }
  }
  record::Record* const record = hook.openError.empty() ? state.record.get() : nullptr;
  // On the line's record a serial is held there; a burn that cannot hold one does not start.
  if (press.inputs.entry.empty() || (m_options.keepRecord && !record && m_units.lineWide())) {
    // The burn stops before it needs a serial: none is held.
    press.claim.holder = {m_recordContext.station, lane.number};
    press.claim.serial = m_units.proposed();
  } else {
    auto claimed = m_units.Claim(record, {m_recordContext.station, lane.number});
    press.claim = claimed.value;
    if (!claimed.ok()) {
      // Nothing is held: the burn stops on the record's error with the serial the edit shows,
      // not on a serial of 0 that the range check would take for the reason.
      press.claim.serial = m_units.proposed();
      if (hook.openError.empty()) hook.openError = claimed.error;
    }
  }
  press.inputs.serial = press.claim.serial;
  if (hook.openError.empty() && record) {
    press.recorder.emplace(*state.record, m_recordContext);
    hook.record = record;  // the recorder is hooked in where the press is run, once it has moved there
  } else if (m_options.keepRecord) {
    state.record.reset();  // opened afresh at the next press
  }
  return press;
}

BurnReport Station::RunLane(LanePress press, StationUi& ui) {
  const Lane& lane = m_lanes[press.index];
  LaneState& state = m_laneStates[press.index];
  if (press.laneBusy) {
    BurnReport report;
    report.lane = lane.number;
    report.probe = lane.probe;
    report.serial = m_units.proposed();
    report.failure = BurnFailure{FailureStep::Select, {}, 0, FailureCode::LaneBusy, "the lane is still burning"};
    return report;
  }
  record::Record* const record = press.hook.record;
  if (press.recorder) {
    press.hook.recorder = &*press.recorder;
    press.recorder->TellFailuresTo(ui);
  }
  UnitClaim& claim = press.claim;
  press.inputs.admit = [this, &claim, record, &ui](const std::string& chipId, int& serial) {
    const Admission admission = m_units.Admit(claim, chipId, record, ui);
    serial = claim.serial;
    return admission;
  };
  BurnRun run(m_options, *m_options.retry, ui, std::move(press.inputs), press.hook);
  BurnReport report = run.Run();

  UnitOutcome outcome;
  // Every image on the unit: its serial is spent, whatever the verification said.
  outcome.carried = report.outcome == BurnOutcome::Verified || report.outcome == BurnOutcome::NotVerified;
  outcome.issued = !report.encodedId.empty();
  outcome.recorded = !press.recorder || !press.recorder->lost();
  const bool recordWorks = press.recorder && !press.recorder->failed();
  report.nextSerial = m_units.Settle(claim, outcome, recordWorks ? record : nullptr, ui);
  if (press.recorder) {
    press.recorder->Finish(report);
    // A record that failed during the burn is opened afresh at the next press.
    if (press.recorder->failed() || press.recorder->keptLocally()) state.record.reset();
  }
  // The verified unit's label, on this lane's thread; a failed print leaves the verdict alone.
  m_labels->AfterVerdict(report, ui, recordWorks ? record : nullptr,
                         press.recorder && !recordWorks ? press.recorder->journal() : nullptr);

  const std::lock_guard lock(m_mutex);
  if (report.productFetched) std::erase(m_staleProducts, report.model);
  state.busy = false;
  return report;
}

}  // namespace pelmo::station
