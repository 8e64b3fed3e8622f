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
#include "station/id_record.h"
#include "station/journal.h"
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
      // The policy, once: serials are held on the record the station keeps (the line's, or a file
      // other station folders may name too), in memory when it keeps none.
      m_units(!m_options.settings.recordUrl.empty() ? LineSerialAllocator()
              : m_options.keepRecord               ? RecordFileSerialAllocator()
                                                   : LocalSerialAllocator()) {
  m_place = m_options.place ? *m_options.place : PlaceOf(m_options.exeDir, m_options.settings, m_options.dataDir);
  m_options.dataDir = m_place.dataDir;
  m_lanes = LanesOf(m_options.settings);
  m_laneStates.resize(m_lanes.size());
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) m_options.probe = ProbeOf(m_options.settings);
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  // Every record failure during a burn goes to the journal, the shared record's and a file's alike.
  m_recordContext = {m_place.stationName, PELMO_VERSION, record::OsUserName(), PendingPath()};
  m_labels = std::make_unique<UnitLabels>(m_options.settings.label, m_lanes.size() > 1);
  UseGuestAccount();
}

std::string Station::RecordPath() const {
  return RecordFileIn(m_options.dataDir, m_options.settings);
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
  options.wait = m_options.settings.recordWait;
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
  record::OpenOptions options = RecordOptions(index);
  const auto now = std::chrono::steady_clock::now();
  if (m_recordAwaySince) {
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_recordAwaySince);
    options.reconnect.within = std::max(std::chrono::milliseconds(0), options.reconnect.within - away);
  }
  const std::string location = RecordLocation();
  auto opened = record::OpenLocation(location, options);
  if (!opened.ok()) {
    // An outage is waited for once: the time counts from the first opening it refused.
    if (!m_recordAwaySince) m_recordAwaySince = now;
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  m_recordAwaySince.reset();
  // On a record file the lanes take turns; a database server queues them itself.
  slot = opened.value->shared() ? std::move(opened.value) : TakingTurns(std::move(opened.value), m_recordTurn);
  return {};
}

std::string Station::AwaitConfirmed(std::size_t index) {
  record::Record& record = *m_laneStates[index].record;
  const auto options = RecordOptions(index);
  const auto every = std::max(options.reconnect.every, std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  // Waited for once, for every lane: the time counts from the first press that waited for it.
  auto within = options.reconnect.within;
  {
    const std::lock_guard lock(m_mutex);
    if (!m_unconfirmedSince) m_unconfirmedSince = started;
    within -= std::chrono::duration_cast<std::chrono::milliseconds>(started - *m_unconfirmedSince);
  }
  std::chrono::milliseconds paused{0};
  // Tried as an opening is tried again: at once, then after each pause within what is left of
  // reconnect_ms, counted in pauses and by the clock (each try may wait its deadline).
  for (;;) {
    const auto confirmed = record.Confirm();
    {
      const std::lock_guard lock(m_mutex);
      if (confirmed.ok()) {
        m_unconfirmed.clear();
        m_unconfirmedSince.reset();
        return {};
      }
      if (!record.Unconfirmed().empty()) m_unconfirmed = record.Unconfirmed();
      if (platform::InterruptSignal() != 0 || paused + every > within ||
          std::chrono::steady_clock::now() - started >= within) {
        return m_unconfirmed.empty() ? confirmed.error : m_unconfirmed;
      }
    }
    options.reconnect.waiting(paused);
    options.reconnect.pause(every);
    paused += every;
  }
}

bool Station::NoteUnconfirmed(const record::Record& record) {
  std::string reason = record.Unconfirmed();
  if (reason.empty()) return false;
  const std::lock_guard lock(m_mutex);
  m_unconfirmed = std::move(reason);
  return true;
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

std::optional<OperatorText> Station::SendPending(record::Record& record, StationUi& ui) {
  const std::lock_guard turn(m_pendingSending);
  const JournalSend sent = Journal(PendingPath()).SendTo(record, m_recordContext.station);
  for (const auto& refused : sent.refused) {
    // Listed once a run: the rows stay in the journal for an engineer.
    if (!m_refusedListed.insert(refused.uuid).second) continue;
    ui.AppendText({TextId::JournalRowRefused, {refused.uuid, refused.reason}});
  }
  if (!sent.lost.empty()) return OperatorText{TextId::JournalLost, {PendingPath(), UnitsText(sent.lost)}};
  if (!sent.error.empty()) {
    return OperatorText{TextId::RecordUnavailable,
                        {RecordName(), "burns kept in " + PendingPath() + " cannot be sent yet: " + sent.error}};
  }
  return std::nullopt;
}

std::optional<OperatorText> Station::WriteUnwritten(record::Record* record) {
  const std::lock_guard turn(m_pendingSending);
  std::vector<JournalledUnit> still;
  for (auto it = m_unwritten.begin(); it != m_unwritten.end();) {
    bool written = record && record->PutBurn(it->row, it->attempts).ok();
    if (!written) {
      // The journal takes it when the record cannot: noted first, as every journalled burn is.
      const Journal journal(PendingPath());
      auto opened = record::Open(PendingPath());
      written = opened.ok() && opened.value->PutBurn(it->row, it->attempts).ok() &&
                journal.Note({it->row.uuid, it->row.chipId, it->row.serial, it->row.encodedId,
                              std::string(record::OutcomeText(it->row.outcome))})
                    .empty();
    }
    if (written) {
      it = m_unwritten.erase(it);
      continue;
    }
    still.push_back({it->row.uuid, it->row.chipId, it->row.serial, it->row.encodedId, ""});
    ++it;
  }
  if (still.empty()) return std::nullopt;
  return OperatorText{TextId::UnitNotWritten, {UnitsText(still)}};
}

void Station::OnStart() {
  if (!m_options.keepRecord || !OpenRecord().empty()) return;
  record::Record* const record = m_laneStates.front().record.get();
  // Kept burns first: one the shared record saw begin is completed, not marked interrupted.
  if (const auto refusal = SendPending(*record, m_ui)) {
    if (refusal->id == TextId::JournalLost) m_ui.ShowTextMessage(*refusal, std::nullopt, BoxIcon::Warning);
    m_laneStates.front().record.reset();  // opened afresh at the next press
    return;
  }
  const auto marked = record->MarkInterrupted(m_recordContext.station);
  if (marked.ok() && marked.value > 0) m_ui.AppendText({TextId::InterruptedBurnsMarked, {std::to_string(marked.value)}});
  // Serials this station held when it ended are free again; the next free one is above every
  // bound serial (one whose encoded ID went to a unit that failed or was killed is that unit's for
  // good) and every other station's reservation.
  (void)record->ReleaseStationSerials(m_recordContext.station);
  const auto highest = record->HighestBoundSerial();
  const auto free = record->NextFreeSerial(record::kFirstSerial);
  if (highest.ok() && free.ok() && (highest.value || free.value > record::kFirstSerial)) m_units.Propose(free.value, m_ui);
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
    // A unit whose facts are only in memory is written before the next one starts.
    if (HasUnwritten()) {
      if (auto refusal = WriteUnwritten(hook.openError.empty() ? state.record.get() : nullptr)) {
        hook.openError = Render(*refusal);
        hook.openBox = std::move(refusal);
      }
    }
    // A write the standby did not confirm (the press before) is not taken for safe: the press
    // waits until writes are confirmed again, and does not start while they are not.
    const bool unconfirmed = [this] {
      const std::lock_guard lock(m_mutex);
      return !m_unconfirmed.empty();
    }();
    if (hook.openError.empty() && unconfirmed) {
      hook.openError = AwaitConfirmed(index);
      hook.unconfirmed = !hook.openError.empty();
    }
    // Burns kept in the journal are sent before the next one starts; until then none starts.
    if (hook.openError.empty()) {
      if (auto refusal = SendPending(*state.record, ui)) {
        hook.unconfirmed = NoteUnconfirmed(*state.record);
        // Unconfirmed, the box is the standby's with the record's reason; else the refusal's own.
        hook.openError = hook.unconfirmed && !refusal->args.empty() ? refusal->args.back() : Render(*refusal);
        if (!hook.unconfirmed) hook.openBox = std::move(refusal);
      }
    }
  }
  record::Record* const record = hook.openError.empty() ? state.record.get() : nullptr;
  // On the line's record a serial is held there; a burn that cannot hold one does not start.
  if (press.inputs.entry.empty() || (m_options.keepRecord && !record && m_units.needsRecord())) {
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
      if (hook.openError.empty()) {
        hook.openError = claimed.error;
        // A reservation on the primary alone would be gone after a failover: no burn on it.
        hook.unconfirmed = record && NoteUnconfirmed(*record);
      }
    }
  }
  press.inputs.serial = press.claim.serial;
  press.inputs.serialsUsedUp = press.claim.usedUp();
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
  outcome.issued = !report.encodedId.empty() || report.idRequestOpen;
  outcome.recorded = !press.recorder || !press.recorder->lost();
  outcome.takenElsewhere = report.serialTakenElsewhere;
  const bool recordWorks = press.recorder && !press.recorder->failed();
  report.nextSerial = m_units.Settle(claim, outcome, recordWorks ? record : nullptr, ui);
  if (report.serialTakenElsewhere) {
    const OperatorText next{TextId::NextSerialWillBe, {SerialText(report.nextSerial)}};
    ui.AppendText(next);
    ui.ShowTextMessage({TextId::TwoLines, {}, {{TextId::TwoLines, {}, {{TextId::ErrorCode, {"E13"}},
                                                {TextId::RefusedSerialTaken, {SerialText(report.serial)}}}}, next}},
                       std::nullopt, BoxIcon::None);
  }
  if (press.recorder) {
    press.recorder->Finish(report);
    if (record) (void)NoteUnconfirmed(*record);
    // A record that failed during the burn is opened afresh at the next press.
    if (press.recorder->failed() || press.recorder->keptLocally()) state.record.reset();
    if (press.recorder->lost()) {
      // Neither the record nor the journal took the unit (a full disk): its facts stay here, the
      // operator writes them down, and the next press writes them before anything else.
      const record::BurnRow& row = press.recorder->row();
      {
        const std::lock_guard turn(m_pendingSending);
        m_unwritten.push_back({row, press.recorder->attempts()});
      }
      const OperatorText unit{TextId::UnitNotWritten, {UnitsText({{row.uuid, row.chipId, row.serial, row.encodedId, ""}})}};
      // After the full disk's box (nothing of the ID reached the unit) the facts go to the log.
      if (press.recorder->diskFullTold()) ui.AppendText(unit);
      else ui.ShowTextMessage(unit, std::nullopt, BoxIcon::Warning);
    }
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
