#pragma once

#include <chrono>

#include <QString>
#include <QStringList>

#include "station/station_ui.h"

namespace pelmo::app {

/// The handlers the window runs on its worker.
enum class Handler { Login, Burn, Import, Test };

/// Turns the core's progress events into what the progress bar and the status line show:
/// the step, image n of m, attempt k of 3, the pause countdown and the elapsed time.
class ProgressStatus {
 public:
  using Clock = std::chrono::steady_clock;

  /// Attempts the station makes per image.

  /// A handler starts.
  void Start(Handler handler, Clock::time_point now);
  /// A burn moved on.
  void Apply(const station::ProgressEvent& event, Clock::time_point now);
  /// The handler has returned.
  void Finish(Clock::time_point now);

  [[nodiscard]] bool running() const { return m_running; }
  /// The progress bar's value and maximum; a maximum of 0 means "busy, extent unknown".
  [[nodiscard]] int value() const { return m_value; }
  [[nodiscard]] int maximum() const { return m_maximum; }
  /// The status line at `now`.
  [[nodiscard]] QString Text(Clock::time_point now) const;
  /// The same at `now` from the longest to the shortest: the status line, the step alone, the
  /// step in a few words (for a narrow place that must not cut words).
  [[nodiscard]] QStringList Texts(Clock::time_point now) const;

 private:
  [[nodiscard]] QString StepText(Clock::time_point now) const;
  [[nodiscard]] QString ShortStepText(Clock::time_point now) const;

  Handler m_handler = Handler::Login;
  bool m_running = false;
  bool m_sawEvent = false;
  station::ProgressEvent m_event;
  Clock::time_point m_started{};
  Clock::time_point m_finished{};
  Clock::time_point m_pauseStarted{};
  int m_value = 0;
  int m_maximum = 1;
};

}  // namespace pelmo::app
