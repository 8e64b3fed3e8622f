#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "station/station_ui.h"

namespace pelmo::cli {

/// The words of the live status line for a burn at `elapsed`: unit, step, image n of m,
/// attempt, elapsed time.
[[nodiscard]] std::string StatusText(const std::string& unit, const station::ProgressEvent& event,
                                     std::chrono::milliseconds elapsed);

/// A live status line on a terminal: one line at the bottom, redrawn in place while a burn runs
/// (the elapsed time every quarter second). On anything but a terminal it draws nothing, so a
/// pipe or a file gets only the program's lines.
class StatusLine {
 public:
  /// Draws on `fd` when it is a terminal.
  explicit StatusLine(int fd);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  /// True when it draws at all.
  [[nodiscard]] bool active() const { return m_active; }
  /// The unit the burn works on (its serial), shown first; the elapsed time counts from here.
  void SetUnit(std::string unit);
  /// A burn moved on; the line shows it from now on. Done and Failed take the line away.
  void Update(const station::ProgressEvent& event);
  /// Runs `write` (which prints whole lines) with the status line out of the way, then draws it again.
  void Around(const std::function<void()>& write);

 private:
  void DrawLocked();
  void ClearLocked();
  void Tick();

  int m_fd;
  bool m_active = false;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  bool m_shown = false;  // a step is under way: the line is drawn
  std::string m_unit;
  station::ProgressEvent m_event;
  std::chrono::steady_clock::time_point m_started;
  std::thread m_ticker;
};

}  // namespace pelmo::cli
