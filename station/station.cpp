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
    : m_options(std::move(options)), m_ui(ui), m_serials(LocalSerialAllocator(kSerialMin)) {
  if (m_options.dataDir.empty()) m_options.dataDir = DataDirOf(m_options.exeDir, m_options.settings);
  m_lanes = LanesOf(m_options.settings);
  m_laneStates.resize(m_lanes.size());
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) m_options.probe = DriverProbe(m_options.settings.probeDriver);
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  m_recordContext = {record::StationName(m_options.dataDir), PELMO_VERSION, record::OsUserName(), {}};
  if (!m_options.settings.recordUrl.empty()) m_recordContext.pendingPath = PendingPath();
  UseGuestAccount();
}

std::string Station::RecordPath() const {
  return RecordPathIn(m_options.dataDir, m_options.settings);
}

std::string Station::RecordLocation() const {
  return m_options.settings.recordUrl.empty() ? RecordPath() : m_options.settings.recordUrl;
}

std::string Station::RecordName() const {
  return m_options.settings.recordUrl.empty() ? RecordPath() : record::RedactUrl(m_options.settings.recordUrl);
}

std::string Station::PendingPath() const { return DataPath(m_options, kPendingRecordName); }

std::string Station::OpenRecord(std::unique_ptr<record::Record>& slot) {
  if (slot) return {};
  // Lanes open their connections at once; the schema is brought up to date by one of them.
  const std::lock_guard turn(m_recordOpening);
  auto opened = record::OpenLocation(RecordLocation());
  if (!opened.ok()) {
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  slot = std::move(opened.value);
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
  if (record->shared()) {
    // Serials this station held when it ended are free again; the line's next free one follows.
    (void)record->ReleaseStationSerials(m_recordContext.station);
    const auto highest = record->HighestUsedSerial();
    const auto free = record->NextFreeSerial(kSerialMin);
    if (highest.ok() && free.ok() && (highest.value || free.value > kSerialMin)) next = free.value;
  } else {
    // With several lanes a serial issued to a unit that failed is skipped for good, also when it
    // is the highest: the server has it bound to that unit's chip.
    const auto highest = m_lanes.size() > 1 ? record->HighestIssuedSerial() : record->HighestUsedSerial();
    if (highest.ok() && highest.value) next = *highest.value + 1;
  }
  if (next) {
    m_serials->StartAt(*next);
    {
      const std::lock_guard lock(m_mutex);
      m_proposedSerial = *next;
    }
    m_ui.SerialChanged(*next);
  }
}

record::Result<int> Station::HoldSharedSerial(record::Record& record, const Lane& lane, int serial) {
  const record::SerialHolder holder{m_recordContext.station, lane.number};
  bool typed = false;
  {
    const std::lock_guard lock(m_mutex);
    typed = m_lanes.size() == 1 && serial != m_proposedSerial;
  }
  // A serial the operator typed: refused while another station or lane holds it.
  if (typed) return {serial, record.ReserveSerial(serial, holder).error};
  return record.ReserveNextSerial(holder, serial);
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
  bool heldShared = false;
  if (m_options.keepRecord) {
    hook.path = RecordName();
    hook.openError = OpenRecord(state.record);
    // Burns kept during an outage are sent before the next one starts; until then none starts.
    if (hook.openError.empty()) {
      if (const auto error = SendPending(*state.record); !error.empty()) {
        hook.openError = "burns kept in " + PendingPath() + " cannot be sent yet: " + error;
      }
    }
    // On the line's shared record the burn holds its serial from here to its end, so no other
    // station or lane of the line hands it out meanwhile.
    if (hook.openError.empty() && state.record->shared() && !inputs.entry.empty() && serial >= kSerialMin &&
        serial <= kSerialMax) {
      const auto held = HoldSharedSerial(*state.record, lane, serial);
      if (!held.ok()) {
        hook.openError = held.error;
      } else {
        heldShared = true;
        if (held.value != serial) {
          // Other stations of the line hold the ones between: this unit takes the line's next.
          m_serials->Release(serial);
          m_serials->StartAt(held.value);
          serial = m_serials->Reserve();
          if (serial != held.value) {
            m_serials->Release(serial);
            serial = held.value;
          }
          ui.SerialChanged(serial);
        }
      }
    }
    if (hook.openError.empty()) {
      recorder.emplace(*state.record, m_recordContext);
      hook.recorder = &*recorder;
      hook.record = state.record.get();
    } else {
      state.record.reset();  // opened afresh at the next press
    }
  }
  inputs.serial = serial;
  BurnRun run(m_options, *m_options.retry, ui, std::move(inputs), hook);
  BurnReport report = run.Run();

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
  if (heldShared && recorder && !recorder->failed() && !recorder->keptLocally()) {
    // The line's record holds the same: a spent serial for good, any other back to the line.
    const record::SerialHolder holder{m_recordContext.station, lane.number};
    const auto done = (carried || spent || recorder->serialUsed()) ? state.record->CommitSerial(serial, holder)
                                                                   : state.record->ReleaseSerial(serial, holder);
    if (!done.ok()) platform::Trace("production record: " + done.error + "\n");
  }
  // Otherwise the reservation stays until this station starts again: a serial skipped, never
  // one handed out twice. A record that failed during the burn is opened afresh at the next press.
  if (recorder && (recorder->failed() || recorder->keptLocally())) state.record.reset();
  if (severalLanes) {
    report.nextSerial = m_serials->NextFree();
    ui.SerialChanged(report.nextSerial);
  }

  const std::lock_guard lock(m_mutex);
  if (report.productFetched) std::erase(m_staleProducts, report.model);
  m_proposedSerial = m_serials->NextFree();
  state.busy = false;
  return report;
}

}  // namespace pelmo::station
