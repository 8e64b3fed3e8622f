// The one-click burn: ID image, the images through the flash loader, verification, next serial.
#include <chrono>

#include "loader/loader_run.h"
#include "station/station.h"
#include "text/split_text.h"

namespace pelmo::station {
namespace {

// Pause before attempt 2 and attempt 3 of an image.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(3000),
                                                      std::chrono::milliseconds(6000)};
constexpr int kAttempts = 3;

}  // namespace

void Station::ReportProgress(BurnStep step, int attempt, int pauseMs, bool verified) {
  ProgressEvent e;
  e.step = step;
  e.image = m_progress.image;
  e.imageCount = m_progress.imageCount;
  e.imageName = m_progress.imageName;
  e.attempt = attempt;
  e.pauseMs = pauseMs;
  e.timeoutMs = step == BurnStep::Flashing ? static_cast<int>(m_options.loaderTimeout.count()) : 0;
  e.verified = verified;
  m_ui.Progress(e);
}

bool Station::BurnWithRetry(const std::string& hexName) {
  BurnReport::Image* reported = nullptr;
  if (m_report) reported = &m_report->images.emplace_back(BurnReport::Image{hexName, 0, false});

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      const auto pause = kRetryPauses[attempt - 2];
      m_ui.AppendLog("重试[" + std::to_string(attempt - 1) + "]");
      ReportProgress(BurnStep::Pausing, attempt, static_cast<int>(pause.count()));
      m_options.pause(pause);
    }
    ReportProgress(BurnStep::Flashing, attempt);
    if (reported) reported->attempts = attempt;
    if (loader::BurnHexFile(m_exeDir, hexName, m_ui, m_options.loaderTimeout)) {
      if (reported) reported->flashed = true;
      return true;
    }
  }
  return false;
}

BurnReport Station::OnBurn() {
  const auto started = std::chrono::steady_clock::now();
  BurnReport report;
  report.serial = m_serial;
  report.nextSerial = m_serial;
  m_report = &report;
  struct ReportGuard {
    Station& s;
    std::chrono::steady_clock::time_point started;
    BurnReport& r;
    ~ReportGuard() {
      r.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      s.m_report = nullptr;
      s.m_progress = {};
    }
  } guard{*this, started, report};

  std::vector<std::string> entry;
  if (m_selection >= 0 && static_cast<std::size_t>(m_selection) < m_productList.size()) {
    text::SplitText(m_productList[static_cast<std::size_t>(m_selection)], ",", entry);
  }
  if (entry.empty()) {
    m_ui.ShowMessage("没有选中HEX文件", "", BoxIcon::None);
    return report;
  }

  m_ui.ClearLog();
  // A serial outside the range would give a duplicate or malformed identity: stop here.
  if (m_serial < kSerialMin || m_serial > kSerialMax) {
    m_ui.ShowMessage("请输入一个 100000 至 999999 之间的整数。", "", BoxIcon::Warning);
    return report;
  }

  const std::vector<std::string> images = [&] {
    std::vector<std::string> names{entry.front() + ".hex", "dst_foo.hex"};
    if (m_burnParameters) names.emplace_back("dst_q58_parameters.hex");
    return names;
  }();
  m_progress.imageCount = static_cast<int>(images.size());

  if (!PrepareIdImage()) {
    report.outcome = BurnOutcome::IdFailed;
    ReportProgress(BurnStep::Failed);
    m_ui.ShowMessage("没有生成正确的ID信息，请重试或联系芯片厂家", "", BoxIcon::None);
    return report;
  }

  bool ok = true;
  for (std::size_t i = 0; ok && i < images.size(); ++i) {
    m_progress.image = static_cast<int>(i) + 1;
    m_progress.imageName = images[i];
    ok = BurnWithRetry(images[i]);
  }
  m_progress.image = 0;
  m_progress.imageName.clear();

  if (!ok) {
    m_ui.AppendLog("本次烧录失败，请重试");
    report.outcome = BurnOutcome::FlashFailed;
    ReportProgress(BurnStep::Failed);
    return report;
  }

  ReportProgress(BurnStep::Verifying);
  const bool verified = VerifyBurn();
  // Every image is on the device now: the next device needs the next serial, whatever the
  // verification said.
  ++m_serial;
  m_ui.SerialChanged(m_serial);
  report.outcome = verified ? BurnOutcome::Verified : BurnOutcome::NotVerified;
  report.nextSerial = m_serial;
  ReportProgress(BurnStep::Done, 0, 0, verified);
  return report;
}

}  // namespace pelmo::station
