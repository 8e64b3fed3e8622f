#include "station/station_record.h"

#include <algorithm>
#include <utility>

#include "platform/interrupt.h"
#include "platform/trace.h"
#include "record/identity.h"
#include "station/journal.h"

namespace pelmo::station {

StationRecord::StationRecord(const Settings& settings, const StationPlace& place, std::string pendingPath,
                             std::function<void(std::chrono::milliseconds)> pause, std::size_t lanes, StationUi& ui)
    : m_place(place),
      m_path(RecordFileIn(place.dataDir, settings)),
      m_wait(settings.recordWait),
      m_reconnect(settings.recordReconnect),
      m_reconnectEvery(settings.recordReconnectEvery),
      m_label(settings.label),
      m_pause(std::move(pause)),
      m_ui(ui),
      // Every record failure during a burn goes to the journal, the shared record's and a file's alike.
      m_context{place.stationName, PELMO_VERSION, record::OsUserName(), std::move(pendingPath)},
      m_lanes(lanes) {}

Reprint StationRecord::ReprintLabel(int serial) const {
  auto opened = record::OpenLocation(location());
  if (!opened.ok()) {
    Reprint refused;
    refused.label.error = opened.error;
    return refused;
  }
  return station::ReprintLabel(*opened.value, m_label, serial);
}

record::Record* StationRecord::Sweep() {
  if (!Open(0).empty()) return nullptr;
  record::Record* const record = Of(0);
  // Kept burns first: one the shared record saw begin is completed, not marked interrupted.
  if (const auto refusal = SendJournal(*record, m_ui)) {
    if (refusal->id == TextId::JournalLost) m_ui.ShowTextMessage(*refusal, std::nullopt, BoxIcon::Warning);
    Close(0);  // opened afresh at the next press
    return nullptr;
  }
  const auto marked = record->MarkInterrupted(m_context.station);
  if (marked.ok() && marked.value > 0) m_ui.AppendText({TextId::InterruptedBurnsMarked, {std::to_string(marked.value)}});
  return record;
}

void StationRecord::TellWaitsTo(std::size_t lane, StationUi* ui) {
  const std::lock_guard turn(m_waitsTold);
  m_lanes[lane].ui = ui;
}

record::OpenOptions StationRecord::OpenOptionsOf(std::size_t lane) {
  record::OpenOptions options;
  options.wait = m_wait;
  options.reconnect.within = m_reconnect;
  options.reconnect.every = m_reconnectEvery;
  options.reconnect.pause = m_pause;
  // The press waits for the line's record (a standby taking over) instead of failing at once.
  options.reconnect.waiting = [this, lane](std::chrono::milliseconds waited) {
    StationUi* ui = nullptr;
    {
      const std::lock_guard turn(m_waitsTold);
      ui = m_lanes[lane].ui;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    platform::Trace("production record: connection lost, reconnecting (" + std::to_string(seconds) + " s)\n");
    (ui ? *ui : m_ui).AppendText({TextId::RecordReconnecting, {std::to_string(seconds)}});
  };
  return options;
}

std::string StationRecord::Open(std::size_t lane) {
  std::unique_ptr<record::Record>& slot = m_lanes[lane].record;
  if (slot) return {};
  // Lanes open their connections at once; the schema is brought up to date by one of them.
  const std::lock_guard turn(m_opening);
  record::OpenOptions options = OpenOptionsOf(lane);
  const auto now = std::chrono::steady_clock::now();
  if (m_awaySince) {
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_awaySince);
    options.reconnect.within = std::max(std::chrono::milliseconds(0), options.reconnect.within - away);
  }
  auto opened = record::OpenLocation(location(), options);
  if (!opened.ok()) {
    // An outage is waited for once: the time counts from the first opening it refused.
    if (!m_awaySince) m_awaySince = now;
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  m_awaySince.reset();
  // On a record file the lanes take turns; a database server queues them itself.
  slot = opened.value->shared() ? std::move(opened.value) : TakingTurns(std::move(opened.value), m_turn);
  return {};
}

bool StationRecord::Unconfirmed() const {
  const std::lock_guard lock(m_confirming);
  return !m_unconfirmed.empty();
}

std::string StationRecord::AwaitConfirmed(std::size_t lane) {
  record::Record& record = *m_lanes[lane].record;
  const auto options = OpenOptionsOf(lane);
  const auto every = std::max(options.reconnect.every, std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  // Waited for once, for every lane: the time counts from the first press that waited for it.
  auto within = options.reconnect.within;
  {
    const std::lock_guard lock(m_confirming);
    if (!m_unconfirmedSince) m_unconfirmedSince = started;
    within -= std::chrono::duration_cast<std::chrono::milliseconds>(started - *m_unconfirmedSince);
  }
  std::chrono::milliseconds paused{0};
  // Tried as an opening is tried again: at once, then after each pause within what is left of
  // reconnect_ms, counted in pauses and by the clock (each try may wait its deadline).
  for (;;) {
    const auto confirmed = record.Confirm();
    {
      const std::lock_guard lock(m_confirming);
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

bool StationRecord::NoteUnconfirmed(const record::Record& record) {
  std::string reason = record.Unconfirmed();
  if (reason.empty()) return false;
  const std::lock_guard lock(m_confirming);
  m_unconfirmed = std::move(reason);
  return true;
}

std::optional<OperatorText> StationRecord::SendJournal(record::Record& record, StationUi& ui) {
  const std::lock_guard turn(m_sending);
  const JournalSend sent = Journal(pendingPath()).SendTo(record, m_context.station);
  for (const auto& refused : sent.refused) {
    // Listed once a run: the rows stay in the journal for an engineer.
    if (!m_refusedListed.insert(refused.uuid).second) continue;
    ui.AppendText({TextId::JournalRowRefused, {refused.uuid, refused.reason}});
  }
  if (!sent.lost.empty()) return OperatorText{TextId::JournalLost, {pendingPath(), UnitsText(sent.lost)}};
  if (!sent.error.empty()) {
    return OperatorText{TextId::RecordUnavailable,
                        {name(), "burns kept in " + pendingPath() + " cannot be sent yet: " + sent.error}};
  }
  return std::nullopt;
}

bool StationRecord::HasUnwritten() {
  const std::lock_guard turn(m_sending);
  return !m_unwritten.empty();
}

void StationRecord::KeepUnwritten(record::BurnRow row, std::vector<record::AttemptRow> attempts) {
  const std::lock_guard turn(m_sending);
  m_unwritten.push_back({std::move(row), std::move(attempts)});
}

std::optional<OperatorText> StationRecord::WriteUnwritten(record::Record* record) {
  const std::lock_guard turn(m_sending);
  std::vector<JournalledUnit> still;
  for (auto it = m_unwritten.begin(); it != m_unwritten.end();) {
    bool written = record && record->PutBurn(it->row, it->attempts).ok();
    if (!written) {
      // The journal takes it when the record cannot: noted first, as every journalled burn is.
      const Journal journal(pendingPath());
      auto opened = record::Open(pendingPath());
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

}  // namespace pelmo::station
