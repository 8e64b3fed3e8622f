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

Station::Station(StationOptions options, StationUi& ui) : m_options(std::move(options)), m_ui(ui) {
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) m_options.probe = DriverProbe(m_options.settings.probeDriver);
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  m_recordContext = {record::StationName(m_options.exeDir), PELMO_VERSION, record::OsUserName(), {}};
  if (!m_options.settings.recordUrl.empty()) m_recordContext.pendingPath = PendingPath();
  UseGuestAccount();
}

std::string Station::RecordPath() const {
  const std::filesystem::path path(m_options.settings.recordPath);
  return path.is_absolute() ? path.string() : exeDir() + m_options.settings.recordPath;
}

std::string Station::RecordLocation() const {
  return m_options.settings.recordUrl.empty() ? RecordPath() : m_options.settings.recordUrl;
}

std::string Station::RecordName() const {
  return m_options.settings.recordUrl.empty() ? RecordPath() : record::RedactUrl(m_options.settings.recordUrl);
}

std::string Station::OpenRecord() {
  if (m_record) return {};
  auto opened = record::OpenLocation(RecordLocation());
  if (!opened.ok()) {
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  m_record = std::move(opened.value);
  return {};
}

std::string Station::SendPending() {
  const std::string path = PendingPath();
  std::error_code missing;
  if (!m_record || !std::filesystem::exists(path, missing)) return {};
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
        const auto put = m_record->PutBurn(e.row, attempts.value);
        if (!put.ok()) {
          error = put.error;
          break;
        }
        ++sent;
      }
      more = static_cast<int>(burns.value.size()) == page.limit;
      if (more) page.beforeId = burns.value.back().id;
    }
    if (!error.empty()) {
      m_record.reset();  // opened afresh at the next press
      return error;
    }
    platform::Trace("production record: " + std::to_string(sent) + " kept burns sent from " + path + "\n");
  }
  // Every row is in the record now (sending again would change nothing): the file goes.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, missing);
  return {};
}

void Station::OnStart() {
  if (!m_options.keepRecord || !OpenRecord().empty()) return;
  // Kept burns first: one the shared record saw begin is completed, not marked interrupted.
  if (const auto error = SendPending(); !error.empty()) return;
  const auto marked = m_record->MarkInterrupted(m_recordContext.station);
  if (marked.ok() && marked.value > 0) m_ui.AppendText({TextId::InterruptedBurnsMarked, {std::to_string(marked.value)}});
  // Serials this station held when it ended are free again.
  (void)m_record->ReleaseStationSerials(m_recordContext.station);
  const auto highest = m_record->HighestUsedSerial();
  const auto next = m_record->NextFreeSerial(kSerialMin);
  if (highest.ok() && next.ok() && (highest.value || next.value > kSerialMin)) {
    m_serial = next.value;
    m_proposedSerial = m_serial;
    m_ui.SerialChanged(m_serial);
  }
}

std::string Station::ReserveSerial() {
  const record::SerialHolder holder{m_recordContext.station, 1};
  if (m_serial != m_proposedSerial) {
    // A serial the operator typed: refused while another station or lane holds it.
    return m_record->ReserveSerial(m_serial, holder).error;
  }
  // The serial the station proposed: the next free one of the line from there on.
  const auto next = m_record->ReserveNextSerial(holder, m_serial);
  if (!next.ok()) return next.error;
  if (next.value != m_serial) {
    m_serial = m_proposedSerial = next.value;
    m_ui.SerialChanged(m_serial);
  }
  return {};
}

void Station::SetCredentials(std::string user, std::string password) {
  m_userName = std::move(user);
  m_password = std::move(password);
}

void Station::UseGuestAccount() {
  SetCredentials(m_options.settings.guestUser, m_options.settings.guestPassword);
}

BurnReport Station::OnBurn() {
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

  RecordHook hook;
  std::optional<BurnRecorder> recorder;
  std::optional<int> reserved;
  if (m_options.keepRecord) {
    hook.path = RecordName();
    hook.openError = OpenRecord();
    // Burns kept during an outage are sent before the next one starts; until then none starts.
    if (hook.openError.empty()) {
      if (const auto error = SendPending(); !error.empty()) {
        hook.openError = "burns kept in " + PendingPath() + " cannot be sent yet: " + error;
      }
    }
    // On the line's shared record the burn holds its serial from here to its end, so no other
    // station or lane of the line can hand it out meanwhile.
    if (m_record && hook.openError.empty() && m_record->shared() && !inputs.entry.empty() &&
        m_serial >= kSerialMin && m_serial <= kSerialMax) {
      if (auto error = ReserveSerial(); error.empty()) reserved = m_serial;
      else hook.openError = error;
    }
    if (m_record && hook.openError.empty()) {
      recorder.emplace(*m_record, m_recordContext);
      hook.recorder = &*recorder;
      hook.record = m_record.get();
    }
  }
  inputs.serial = m_serial;
  BurnRun run(m_options, *m_options.retry, m_ui, std::move(inputs), hook);
  BurnReport report = run.Run();
  if (reserved && recorder && !recorder->failed() && !recorder->keptLocally()) {
    // A unit that carries the serial keeps it for good; any other burn gives it back.
    const record::SerialHolder holder{m_recordContext.station, 1};
    const auto done = recorder->serialUsed() ? m_record->CommitSerial(*reserved, holder)
                                             : m_record->ReleaseSerial(*reserved, holder);
    if (!done.ok()) platform::Trace("production record: " + done.error + "\n");
  }
  // Otherwise the reservation stays until this station starts again: a serial skipped, never
  // one handed out twice.
  // A record that failed during the burn is opened afresh at the next press.
  if (recorder && (recorder->failed() || recorder->keptLocally())) m_record.reset();
  m_serial = report.nextSerial;
  m_proposedSerial = m_serial;
  if (report.productFetched) std::erase(m_staleProducts, report.model);
  return report;
}

}  // namespace pelmo::station
