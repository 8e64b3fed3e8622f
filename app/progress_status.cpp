/*
 * Turns a handler's start, progress events and end into a bar position and status texts. Start
 * clears the previous run, Apply takes over each event, and Finish stops the clock but keeps a
 * burn's last step on show. The texts are worked out from the time passed in, so countdown and
 * elapsed time move on only when the caller asks again.
 */
#include "app/progress_status.h"

#include "app/translation.h"
#include "app/window_texts.h"

namespace pelmo::app {
namespace {

using station::BurnStep;


// Whole seconds, cut off rather than rounded; minutes run on past the hour, so 3725 seconds give
// "62:05".
QString MinutesSeconds(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Bar positions of a burn with m images: the three preparation steps, one per image, the
// verification, done.
int BarValue(const station::ProgressEvent& event) {
  // With two images, flashing the second gives 4, verifying 5 and done 6, the maximum Apply sets.
  // A pause keeps its image's position, so the bar does not move back between attempts.
  switch (event.step) {
    case BurnStep::ReadingChip: return 0;
    case BurnStep::RequestingId: return 1;
    case BurnStep::WritingImage: return 2;
    case BurnStep::Flashing:
    case BurnStep::Pausing: return 2 + event.image;
    case BurnStep::Verifying: return 3 + event.imageCount;
    case BurnStep::Done: return 4 + event.imageCount;
    case BurnStep::Failed: break;
  }
  return 0;
}

}  // namespace

void ProgressStatus::Start(Handler handler, Clock::time_point now) {
  m_handler = handler;
  m_running = true;
  m_sawEvent = false;
  m_event = {};
  m_started = now;
  m_finished = now;
  m_value = 0;
  // Only a burn reports its steps; the other handlers show a busy bar.
  m_maximum = handler == Handler::Burn ? 1 : 0;
}

void ProgressStatus::Apply(const station::ProgressEvent& event, Clock::time_point now) {
  if (event.step == BurnStep::Pausing) m_pauseStarted = now;
  // A failure keeps the step it happened at on the bar and in the event's image fields.
  if (event.step == BurnStep::Failed) {
    // Only the step changes: replacing the whole event would lose the image fields, and value and
    // maximum stay as the last event left them.
    m_event.step = BurnStep::Failed;
    m_sawEvent = true;
    return;
  }
  m_event = event;
  m_sawEvent = true;
  // An event without an image count is scaled as if there were two images, which gives a maximum
  // of 6.
  m_maximum = 4 + (event.imageCount > 0 ? event.imageCount : 2);
  m_value = BarValue(event);
}

void ProgressStatus::Finish(Clock::time_point now) {
  m_running = false;
  m_finished = now;
  // A maximum of 0 would keep the bar in its busy state, so the other handlers end on an empty
  // bar. A burn's bar stays where it stopped.
  if (m_handler != Handler::Burn) {
    m_value = 0;
    m_maximum = 1;
  }
}

QString ProgressStatus::StepText(Clock::time_point now) const {
  switch (m_handler) {
    case Handler::Login: return Tr(text::kStatusLogin);
    case Handler::Import: return Tr(text::kStatusImport);
    case Handler::Test: return Tr(text::kStatusTest);
    case Handler::Burn: break;
  }
  if (!m_sawEvent) return Tr(text::kStatusBurnStart);
  const auto& e = m_event;
  switch (e.step) {
    case BurnStep::ReadingChip: return Tr(text::kStatusReadingChip);
    case BurnStep::RequestingId: return Tr(text::kStatusRequestingId);
    case BurnStep::WritingImage: return Tr(text::kStatusWritingImage);
    case BurnStep::Flashing:
      return Tr(text::kStatusFlashing)
          .arg(e.image)
          .arg(e.imageCount)
          .arg(QString::fromStdString(e.imageName))
          .arg(e.attempt)
          .arg(e.attemptLimit);
    case BurnStep::Pausing: {
      const auto left = std::chrono::milliseconds(e.pauseMs) - (now - m_pauseStarted);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      // Rounds up, so 2300 ms left show as 3 and the last started second as 1; 0 appears only when
      // the pause is over, even if the next event is late.
      const long long seconds = ms > 0 ? (ms + 999) / 1000 : 0;
      return Tr(text::kStatusPausing)
          .arg(seconds)
          .arg(e.image)
          .arg(e.imageCount)
          .arg(QString::fromStdString(e.imageName))
          .arg(e.attempt)
          .arg(e.attemptLimit);
    }
    case BurnStep::Verifying: return Tr(text::kStatusVerifying);
    case BurnStep::Done: return Tr(e.verified ? text::kStatusVerified : text::kStatusNotVerified);
    case BurnStep::Failed: return Tr(text::kStatusFailed);
  }
  return {};
}

QString ProgressStatus::ShortStepText(Clock::time_point now) const {
  if (m_handler != Handler::Burn || !m_sawEvent) return StepText(now);
  const auto& e = m_event;
  switch (e.step) {
    case BurnStep::Flashing: return Tr(text::kStatusFlashingShort).arg(e.image).arg(e.imageCount);
    case BurnStep::Pausing: {
      const auto left = std::chrono::milliseconds(e.pauseMs) - (now - m_pauseStarted);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      return Tr(text::kStatusPausingShort).arg(ms > 0 ? (ms + 999) / 1000 : 0);
    }
    default: return StepText(now);
  }
}

QStringList ProgressStatus::Texts(Clock::time_point now) const {
  const QString whole = Text(now);
  // The same test as in Text: once the station is ready, StepText would still name the finished
  // handler, so the ready text stands alone.
  if (!m_running && (m_handler != Handler::Burn || !m_sawEvent)) return {whole};
  return {whole, StepText(now), ShortStepText(now)};
}

QString ProgressStatus::Text(Clock::time_point now) const {
  // A handler that reported no step (a burn that never started, a finished login) leaves the
  // station ready.
  if (!m_running && (m_handler != Handler::Burn || !m_sawEvent)) return Tr(text::kStatusReady);
  // After Finish the elapsed time stays at the run's total, however late the text is asked for.
  const auto elapsed = (m_running ? now : m_finished) - m_started;
  // One arg call fills both places at once, so a percent marker inside the step text is not taken
  // for the place of the time.
  return Tr(text::kStatusElapsed).arg(StepText(now), MinutesSeconds(elapsed));
}

}  // namespace pelmo::app
