#include "station/station.h"

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "platform/interrupt.h"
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
  m_laneBusy.resize(m_lanes.size());
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) m_options.probe = ProbeOf(m_options.settings);
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  m_record = std::make_unique<StationRecord>(m_options.settings, m_place, DataPath(m_options, kPendingRecordName),
                                             m_options.pause, m_lanes.size(), m_ui);
  m_labels = std::make_unique<UnitLabels>(m_options.settings.label, m_lanes.size() > 1);
  UseGuestAccount();
}

LaneFiles Station::FilesOf(const Lane& lane) const { return LaneFilesOf(m_options.dataDir, lane); }

bool Station::LaneBusy(int number) const {
  const std::lock_guard lock(m_mutex);
  return number >= 1 && static_cast<std::size_t>(number) <= m_laneBusy.size() &&
         m_laneBusy[static_cast<std::size_t>(number) - 1];
}

bool Station::AnyLaneBusy() const {
  const std::lock_guard lock(m_mutex);
  return std::find(m_laneBusy.begin(), m_laneBusy.end(), true) != m_laneBusy.end();
}

void Station::OnStart() {
  if (!m_options.keepRecord) return;
  record::Record* const record = m_record->Sweep();
  if (!record) return;
  // Serials this station held when it ended are free again; the next free one is above every
  // bound serial (one whose encoded ID went to a unit that failed or was killed is that unit's for
  // good) and every other station's reservation.
  (void)record->ReleaseStationSerials(m_record->context().station);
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
  return BurnLanes({number}, [&ui](const Lane&) -> StationUi& { return ui; }).front();
}

std::vector<BurnReport> Station::BurnAllLanes(const std::function<StationUi&(const Lane&)>& uiOf) {
  std::vector<int> numbers;
  for (const Lane& lane : m_lanes) numbers.push_back(lane.number);
  return BurnLanes(numbers, uiOf);
}

std::vector<BurnReport> Station::BurnLanes(const std::vector<int>& numbers,
                                           const std::function<StationUi&(const Lane&)>& uiOf) {
  std::vector<BurnReport> reports(numbers.size());
  std::vector<StationUi*> uis(numbers.size(), nullptr);
  std::vector<std::optional<LanePress>> presses(numbers.size());
  // Readied in the order named before any lane starts: the first lane gets the first serial.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const int number = numbers[i];
    if (number < 1 || static_cast<std::size_t>(number) > m_lanes.size()) {
      reports[i].lane = number;
      reports[i].failure = BurnFailure{FailureStep::Select, {}, 0, FailureCode::NoSuchLane,
                                       "the station has no lane " + std::to_string(number)};
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(number) - 1;
    uis[i] = &uiOf(m_lanes[index]);
    presses[i].emplace(PrepareLane(index, *uis[i]));
  }
  const auto run = [this, &reports, &uis, &presses](std::size_t i) {
    if (presses[i]) reports[i] = RunLane(std::move(*presses[i]), *uis[i]);
  };
  if (numbers.size() == 1) {
    run(0);
    return reports;
  }
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < numbers.size(); ++i) running.emplace_back(run, i);
  }
  return reports;
}

Station::LanePress Station::PrepareLane(std::size_t index, StationUi& ui) {
  LanePress press;
  press.index = index;
  const Lane& lane = m_lanes[index];
  {
    const std::lock_guard lock(m_mutex);
    if (m_laneBusy[index]) {
      press.laneBusy = true;
      return press;
    }
    m_laneBusy[index] = true;
    press.inputs = InputsLocked();
  }
  press.inputs.lane = lane;
  press.inputs.files = FilesOf(lane);
  press.inputs.fetchTurn = &m_productFetching;
  m_record->TellWaitsTo(index, &ui);

  RecordHook& hook = press.hook;
  if (m_options.keepRecord) {
    hook.path = m_record->name();
    hook.openError = m_record->Open(index);
    // A unit whose facts are only in memory is written before the next one starts.
    if (m_record->HasUnwritten()) {
      if (auto refusal = m_record->WriteUnwritten(hook.openError.empty() ? m_record->Of(index) : nullptr)) {
        hook.openError = Render(*refusal);
        hook.openBox = std::move(refusal);
      }
    }
    // A write the standby did not confirm (the press before) is not taken for safe: the press
    // waits until writes are confirmed again, and does not start while they are not.
    if (hook.openError.empty() && m_record->Unconfirmed()) {
      hook.openError = m_record->AwaitConfirmed(index);
      hook.unconfirmed = !hook.openError.empty();
    }
    // Burns kept in the journal are sent before the next one starts; until then none starts.
    if (hook.openError.empty()) {
      if (auto refusal = m_record->SendJournal(*m_record->Of(index), ui)) {
        hook.unconfirmed = m_record->NoteUnconfirmed(*m_record->Of(index));
        // Unconfirmed, the box is the standby's with the record's reason; else the refusal's own.
        hook.openError = hook.unconfirmed && !refusal->args.empty() ? refusal->args.back() : Render(*refusal);
        if (!hook.unconfirmed) hook.openBox = std::move(refusal);
      }
    }
  }
  record::Record* const record = hook.openError.empty() ? m_record->Of(index) : nullptr;
  // On the line's record a serial is held there; a burn that cannot hold one does not start.
  if (press.inputs.entry.empty() || (m_options.keepRecord && !record && m_units.needsRecord())) {
    // The burn stops before it needs a serial: none is held.
    press.claim.holder = {m_record->context().station, lane.number};
    press.claim.serial = m_units.proposed();
  } else {
    auto claimed = m_units.Claim(record, {m_record->context().station, lane.number});
    press.claim = claimed.value;
    if (!claimed.ok()) {
      // Nothing is held: the burn stops on the record's error with the serial the edit shows,
      // not on a serial of 0 that the range check would take for the reason.
      press.claim.serial = m_units.proposed();
      if (hook.openError.empty()) {
        hook.openError = claimed.error;
        // A reservation on the primary alone would be gone after a failover: no burn on it.
        hook.unconfirmed = record && m_record->NoteUnconfirmed(*record);
      }
    }
  }
  press.inputs.serial = press.claim.serial;
  press.inputs.serialsUsedUp = press.claim.usedUp();
  if (hook.openError.empty() && record) {
    press.recorder.emplace(*record, m_record->context());
    hook.record = record;  // the recorder is hooked in where the press is run, once it has moved there
  } else if (m_options.keepRecord) {
    m_record->Close(index);  // opened afresh at the next press
  }
  return press;
}

BurnReport Station::RunLane(LanePress press, StationUi& ui) {
  const Lane& lane = m_lanes[press.index];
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
    if (record) (void)m_record->NoteUnconfirmed(*record);
    // A record that failed during the burn is opened afresh at the next press.
    if (press.recorder->failed() || press.recorder->keptLocally()) m_record->Close(press.index);
    if (press.recorder->lost()) {
      // Neither the record nor the journal took the unit (a full disk): its facts stay here, the
      // operator writes them down, and the next press writes them before anything else.
      const record::BurnRow& row = press.recorder->row();
      m_record->KeepUnwritten(row, press.recorder->attempts());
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
  m_laneBusy[press.index] = false;
  return report;
}

}  // namespace pelmo::station
