// The one-click burn: ID image, the images through the flash loader, verification, next serial.
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_digest.h"
#include "platform/interrupt.h"
#include "station/burn_run.h"
#include "station/station_files.h"

namespace pelmo::station {

BurnRun::BurnRun(const StationOptions& options, const RetryPolicy& retry, StationUi& ui, BurnInputs inputs,
                 RecordHook record)
    : m_options(options), m_retry(retry), m_ui(ui), m_inputs(std::move(inputs)), m_record(std::move(record)) {
  if (m_inputs.files.stationDir.empty()) m_inputs.files = LaneFilesOf(m_options.exeDir, m_inputs.lane);
}

void BurnRun::ReportProgress(BurnStep step, int attempt, int pauseMs, bool verified) {
  ProgressEvent e;
  e.step = step;
  e.image = m_progress.image;
  e.imageCount = m_progress.imageCount;
  e.imageName = m_progress.imageName;
  e.attempt = attempt;
  e.attemptLimit = (step == BurnStep::Flashing || step == BurnStep::Pausing) ? m_retry.attempts : 0;
  e.pauseMs = pauseMs;
  e.timeoutMs = step == BurnStep::Flashing ? static_cast<int>(m_retry.loaderTimeout.count()) : 0;
  e.verified = verified;
  e.chipId = m_report.chipId;
  e.serial = m_progress.serial;
  m_ui.Progress(e);
}

void BurnRun::Fail(FailureStep step, FailureCode code, std::string reason, std::string image, int attempt) {
  m_report.failure = BurnFailure{step, std::move(image), attempt, code, std::move(reason)};
}

void BurnRun::Log(TextId id, std::vector<std::string> args) { m_ui.AppendText({id, std::move(args)}); }

bool BurnRun::Interrupted() const { return platform::InterruptSignal() != 0; }

bool BurnRun::ProductFetched() {
  if (!m_inputs.productStale) return true;
  const std::string& product = m_inputs.entry.front();
  net::TransferInfo transfer;
  std::unique_lock<std::mutex> turn;
  if (m_inputs.fetchTurn) turn = std::unique_lock(*m_inputs.fetchTurn);
  if (!m_inputs.productUrl.empty()) {
    transfer = m_options.server->Download(m_inputs.productUrl, PathOf(product + kHexExtension));
  } else {
    transfer.reason = "the catalogue gives no address for it";
  }
  if (transfer.result == net::HttpResult::Ok) {
    m_report.productFetched = true;
    return true;
  }
  Fail(FailureStep::Image, FailureCode::DownloadFailed, "the product could not be downloaded: " + transfer.reason,
       product + kHexExtension);
  m_ui.ShowTextMessage({TextId::ProductDownloadFailed, {product}}, std::nullopt, BoxIcon::Warning);
  return false;
}

bool BurnRun::NoLinkInDataFolder(const std::string& product) {
  const std::vector<std::string> images{product + kHexExtension, kIdImageName, kParameterImageName};
  const auto link = LinkInDataFolder(m_options, m_inputs.files, images, m_record.path);
  if (!link) return true;
  Fail(FailureStep::Image, FailureCode::LinkInDataFolder, *link + " is a symbolic link", *link);
  m_ui.ShowTextMessage({TextId::DataFolderLink, {*link}}, std::nullopt, BoxIcon::Warning);
  return false;
}

bool BurnRun::ImagesUsable(const std::vector<std::string>& images) {
  if (m_inputs.burnParameters && !std::filesystem::exists(PathOf(kParameterImageName))) {
    Fail(FailureStep::Image, FailureCode::NoParameterImage, "no fitting-parameter image has been imported",
         kParameterImageName);
    m_ui.ShowTextMessage({TextId::ParametersInvalid, {}}, std::nullopt, BoxIcon::Warning);
    return false;
  }
  m_images = images;
  m_data.assign(images.size(), {});
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i] == kIdImageName) continue;
    text::HexContent content = text::ReadHexFile(PathOf(images[i]));
    if (!Usable(content, images[i], m_pages)) return false;
    m_data[i] = std::move(content.chunks);
  }
  // The ID image is written after the chip is read; its template shows where it will lie. A
  // template that cannot be read is told as such when the ID image is written.
  const text::HexContent idTemplate = text::ReadHexFile(TemplatePath(m_options, kIdTemplateName));
  if (idTemplate.error.kind == text::HexErrorKind::kFileUnreadable) return true;
  std::vector<PageUse> pages = m_pages;
  return Usable(idTemplate, kIdImageName, pages);
}

bool BurnRun::IdImageUsable() {
  text::HexContent content = text::ReadHexFile(ImagePath(kIdImageName));
  std::vector<PageUse> pages = m_pages;
  const auto problem = ImageProblem(content, kIdImageName, pages);
  if (problem) {
    Fail(FailureStep::Id, FailureCode::InvalidImage, std::string(kIdImageName) + " " + *problem, kIdImageName);
    m_ui.ShowTextMessage({TextId::HexInvalid, {kIdImageName, *problem}}, std::nullopt, BoxIcon::Warning);
    return false;
  }
  for (std::size_t i = 0; i < m_images.size(); ++i) {
    if (m_images[i] == kIdImageName) m_data[i] = std::move(content.chunks);
  }
  return true;
}

bool BurnRun::Usable(const text::HexContent& content, const std::string& image, std::vector<PageUse>& pages) {
  const auto problem = ImageProblem(content, image, pages);
  if (!problem) return true;
  Fail(FailureStep::Image, FailureCode::InvalidImage, image + " " + *problem, image);
  m_ui.ShowTextMessage({TextId::HexInvalid, {image, *problem}}, std::nullopt, BoxIcon::Warning);
  return false;
}

bool BurnRun::BurnWithRetry(const std::string& hexName) {
  BurnReport::Image& reported = m_report.images.emplace_back();
  reported.name = hexName;

  for (int attempt = 1; attempt <= m_retry.attempts; ++attempt) {
    if (attempt > 1) {
      const auto pause = attempt == 2 ? m_retry.firstPause : m_retry.laterPause;
      Log(TextId::Retry, {std::to_string(attempt - 1)});
      ReportProgress(BurnStep::Pausing, attempt, static_cast<int>(pause.count()));
      m_options.pause(pause);
      if (Interrupted()) {
        m_interrupted = true;
        return false;
      }
    }
    if (Interrupted()) {
      m_interrupted = true;
      return false;
    }
    ReportProgress(BurnStep::Flashing, attempt);
    reported.attempts = attempt;

    Log(TextId::LoaderStart, {hexName});
    const loader::LoaderJob job = LoaderJobFor(m_options, m_inputs.files, hexName, m_retry.loaderTimeout);
    AttemptReport run;
    run.attempt = attempt;
    run.started = std::chrono::system_clock::now();
    const loader::LoaderRun result = m_options.loader->Run(job);
    run.duration = result.elapsed;
    run.result = result.result;
    run.reason = result.reason;
    run.errorLine = result.errorLine;
    run.logPath = job.logPath;
    reported.runs.push_back(run);
    if (m_recorder) m_recorder->Attempt(hexName, run);

    if (result.passed()) {
      reported.flashed = true;
      // The unit carries its serial from here on.
      if (hexName == kIdImageName && m_recorder) m_recorder->SerialUsed();
      return true;
    }
    Fail(FailureStep::Flash, FailureOf(result.result), result.reason, hexName, attempt);
    if (result.result == loader::AttemptResult::Interrupted) {
      m_interrupted = true;
      return false;
    }
    if (result.result == loader::AttemptResult::LogInvalid) Log(TextId::LogInvalid, {job.logPath});
    Log(result.result == loader::AttemptResult::TimedOut ? TextId::LoaderTimedOut : TextId::LoaderFailed);
  }
  return false;
}

BurnReport BurnRun::Run() {
  const auto started = std::chrono::steady_clock::now();
  m_report.startedAt = std::chrono::system_clock::now();
  m_report.serial = m_inputs.serial;
  m_report.nextSerial = m_inputs.serial;
  m_report.lane = m_inputs.lane.number;
  m_report.probe = m_inputs.lane.probe;
  Steps();
  m_report.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return m_report;
}

void BurnRun::Steps() {
  if (m_inputs.entry.empty()) {
    Fail(FailureStep::Select, FailureCode::NoSelection, "no product is selected");
    m_ui.ShowTextMessage({TextId::NoHexSelected, {}}, std::nullopt, BoxIcon::None);
    return;
  }
  const std::string& product = m_inputs.entry.front();
  m_report.model = product;

  m_ui.ClearLog();
  // A serial outside the range would give a duplicate or malformed identity: stop here.
  if (m_inputs.serialsUsedUp) {
    Fail(FailureStep::Serial, FailureCode::SerialsUsedUp, "every serial up to " + std::to_string(record::kLastSerial) + " is taken");
    m_ui.ShowTextMessage({TextId::SerialsUsedUp, {std::to_string(record::kLastSerial)}}, std::nullopt, BoxIcon::Warning);
    return;
  }
  if (m_inputs.serial < record::kFirstSerial || m_inputs.serial > record::kLastSerial) {
    Fail(FailureStep::Serial, FailureCode::SerialOutOfRange, "the serial is not between " + std::to_string(record::kFirstSerial) + " and " + std::to_string(record::kLastSerial));
    m_ui.ShowTextMessage({TextId::SerialOutOfRange, {}}, std::nullopt, BoxIcon::Warning);
    return;
  }

  // Nothing of this burn may be written through a link out of the data folder, the record included.
  if (!NoLinkInDataFolder(product)) return;

  // The record knows of every burn before the probe is touched: a unit it cannot account for
  // is not made.
  if (m_record.recorder || !m_record.openError.empty()) {
    const std::string error =
        m_record.recorder ? m_record.recorder->Begin(m_report, m_inputs.userName) : m_record.openError;
    if (!error.empty()) {
      m_recorder = nullptr;
      Fail(FailureStep::Record, FailureCode::RecordUnavailable, m_record.path + ": " + error);
      // A record that a newer station version made incompatible says so in its own box.
      const auto tooNew = record::TooNewVersion(error);
      m_ui.ShowTextMessage(m_record.openBox ? *m_record.openBox
                           : tooNew ? OperatorText{TextId::RecordTooNew, {std::to_string(*tooNew), std::to_string(record::kSchemaVersion)}}
                           : m_record.unconfirmed ? OperatorText{TextId::RecordUnconfirmed, {error}}
                                                  : OperatorText{TextId::RecordUnavailable, {m_record.path, error}},
                           std::nullopt, BoxIcon::Warning);
      return;
    }
    m_recorder = m_record.recorder;
  }

  const std::vector<std::string> images = [&] {
    std::vector<std::string> names{product + kHexExtension, kIdImageName};
    if (m_inputs.burnParameters) names.emplace_back(kParameterImageName);
    return names;
  }();
  m_report.firmwareName = images.front();
  m_progress.imageCount = static_cast<int>(images.size());

  // Everything that can be checked without the probe is, so a refusal leaves the unit untouched.
  if (!ProductFetched() || !ImagesUsable(images)) return;

  if (!PrepareIdImage()) {
    m_report.outcome = m_refused ? BurnOutcome::Refused : BurnOutcome::IdFailed;
    ReportProgress(BurnStep::Failed);
    // A record that could not take the binding has said so in its own box.
    const bool recordFailed = m_report.failure && m_report.failure->step == FailureStep::Record;
    // A serial the server gave to another chip is named with the next one once that is known.
    if (!m_refused && !recordFailed && !m_report.serialTakenElsewhere && !m_idStopTold) {
      m_ui.ShowTextMessage(m_idStopBox.value_or(OperatorText{TextId::NoValidId, {}}), std::nullopt, BoxIcon::None);
    }
    return;
  }
  // What the ID image holds now is this unit's; it must lie where its template does.
  if (!IdImageUsable()) {
    m_report.outcome = BurnOutcome::IdFailed;
    ReportProgress(BurnStep::Failed);
    return;
  }
  for (std::size_t i = 0; i < m_data.size(); ++i) m_flashMap.Add(static_cast<int>(i), m_data[i]);

  if (const auto firmware = platform::DigestFile(PathOf(images.front()))) {
    m_report.firmwareSize = firmware->size;
    m_report.firmwareSha256 = firmware->sha256;
  }
  if (m_inputs.burnParameters) {
    if (const auto params = platform::DigestFile(PathOf(kParameterImageName))) m_report.paramsSha256 = params->sha256;
  }

  bool ok = true;
  for (std::size_t i = 0; ok && i < images.size(); ++i) {
    m_progress.image = static_cast<int>(i) + 1;
    m_progress.imageName = images[i];
    ok = (i == 0 || !m_options.settings.chipEveryImage || SameChipBetweenImages(images[i])) && BurnWithRetry(images[i]);
  }
  m_progress.image = 0;
  m_progress.imageName.clear();
  m_report.paramsFlashed = m_inputs.burnParameters && ok;

  if (m_interrupted) {
    Log(TextId::BurnInterrupted);
    if (!m_report.failure || m_report.failure->code != FailureCode::Interrupted) {
      Fail(FailureStep::Flash, FailureCode::Interrupted, "the station was told to end during the burn",
           m_report.images.empty() ? std::string() : m_report.images.back().name);
    }
    m_report.outcome = BurnOutcome::Interrupted;
    ReportProgress(BurnStep::Failed);
    return;
  }
  if (m_chipChanged) {
    // Another unit holds some of the images now: neither is verified. A unit that got the ID
    // image carries its serial; otherwise the serial waits for the unit it was issued to.
    Log(TextId::NotVerified);
    const bool idFlashed = m_recorder ? m_recorder->serialUsed() : IdImageFlashed();
    m_report.outcome = idFlashed ? BurnOutcome::NotVerified : BurnOutcome::FlashFailed;
    if (idFlashed) m_report.nextSerial = m_inputs.serial + 1;
    ReportProgress(BurnStep::Done, 0, 0, false);
    return;
  }
  if (!ok) {
    Log(TextId::BurnFailed);
    m_report.outcome = BurnOutcome::FlashFailed;
    ReportProgress(BurnStep::Failed);
    return;
  }

  ReportProgress(BurnStep::Verifying);
  const bool verified = VerifyBurn();
  m_report.outcome = verified ? BurnOutcome::Verified : BurnOutcome::NotVerified;
  // Every image is on the device now: the next device needs the next serial, whatever the
  // verification said (the station's unit book says which one).
  m_report.nextSerial = m_inputs.serial + 1;
  if (verified) m_report.failure.reset();
  ReportProgress(BurnStep::Done, 0, 0, verified);
}

loader::LoaderJob LoaderJobFor(const std::string& exeDir, const std::string& hexName,
                                std::chrono::milliseconds timeout) {
  return LoaderJobFor(LaneFiles{exeDir, exeDir, std::nullopt, {}}, hexName, timeout);
}

loader::LoaderJob LoaderJobFor(const LaneFiles& lane, const std::string& hexName, std::chrono::milliseconds timeout) {
  loader::LoaderJob job;
  job.batchPath = lane.stationDir + kBatchFileName;
  job.hexPath = lane.ImagePath(hexName);
  job.logPath = loader::LoaderLogPath(lane.LogDir(), hexName);
  // The probe goes to the batch file only when the lane names one: two arguments as ever without.
  // A GDB server is how the batch file reaches the lane's target, so it comes third in its place.
  if (!lane.gdbServer.empty()) {
    job.extraArgs.push_back(lane.gdbServer);
  } else if (lane.probe) {
    job.extraArgs.push_back(std::to_string(*lane.probe));
  }
  job.timeout = timeout;
  job.interruptFd = platform::InterruptFd();
  return job;
}

loader::LoaderRun Station::FlashOnce(const std::string& hexName) {
  m_ui.AppendText({TextId::LoaderStart, {hexName}});
  const loader::LoaderJob job = LoaderJobFor(m_options, hexName, m_options.retry->loaderTimeout);
  const loader::LoaderRun run = m_options.loader->Run(job);
  if (run.result == loader::AttemptResult::LogInvalid) m_ui.AppendText({TextId::LogInvalid, {job.logPath}});
  if (!run.passed()) {
    m_ui.AppendText({run.result == loader::AttemptResult::TimedOut ? TextId::LoaderTimedOut : TextId::LoaderFailed, {}});
  }
  return run;
}

RetryPolicy RetryPolicyOf(const Timing& timing) {
  RetryPolicy policy;
  policy.firstPause = timing.firstPause;
  policy.laterPause = timing.secondPause;
  policy.loaderTimeout = timing.loaderTimeout;
  return policy;
}

}  // namespace pelmo::station
