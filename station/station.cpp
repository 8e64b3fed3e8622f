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
  if (m_options.dataDir.empty()) m_options.dataDir = DataDirOf(m_options.exeDir, m_options.settings);
  if (!m_options.pause) m_options.pause = &InterruptiblePause;
  if (!m_options.retry) m_options.retry = RetryPolicyOf(m_options.settings.timing);
  if (!m_options.probe) m_options.probe = DriverProbe(m_options.settings.probeDriver);
  if (!m_options.loader) m_options.loader = BatchFileLoader();
  if (!m_options.server) m_options.server = HttpServer(m_options.settings);
  m_recordContext = {record::StationName(m_options.dataDir), PELMO_VERSION, record::OsUserName()};
  UseGuestAccount();
}

std::string Station::RecordPath() const {
  return RecordPathOf(m_options.dataDir, m_options.settings);
}

std::string Station::OpenRecord() {
  if (m_record) return {};
  auto opened = record::Open(RecordPath());
  if (!opened.ok()) {
    platform::Trace("production record: " + opened.error + "\n");
    return opened.error;
  }
  m_record = std::move(opened.value);
  return {};
}

void Station::OnStart() {
  if (!m_options.keepRecord || !OpenRecord().empty()) return;
  const auto marked = m_record->MarkInterrupted(m_recordContext.station);
  if (marked.ok() && marked.value > 0) m_ui.AppendText({TextId::InterruptedBurnsMarked, {std::to_string(marked.value)}});
  const auto highest = m_record->HighestUsedSerial();
  if (highest.ok() && highest.value) {
    m_serial = *highest.value + 1;
    m_ui.SerialChanged(m_serial);
  }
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
  inputs.serial = m_serial;
  inputs.burnParameters = m_burnParameters;
  inputs.userName = m_userName;

  RecordHook hook;
  std::optional<BurnRecorder> recorder;
  if (m_options.keepRecord) {
    hook.path = RecordPath();
    hook.openError = OpenRecord();
    if (m_record) {
      recorder.emplace(*m_record, m_recordContext);
      hook.recorder = &*recorder;
      hook.record = m_record.get();
    }
  }
  BurnRun run(m_options, *m_options.retry, m_ui, std::move(inputs), hook);
  BurnReport report = run.Run();
  // A record that failed during the burn is opened afresh at the next press.
  if (recorder && recorder->failed()) m_record.reset();
  m_serial = report.nextSerial;
  if (report.productFetched) std::erase(m_staleProducts, report.model);
  return report;
}

}  // namespace pelmo::station
