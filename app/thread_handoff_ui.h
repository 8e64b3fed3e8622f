#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QElapsedTimer>

#include "station/station_ui.h"

class QObject;

namespace pelmo::app {

/// Hands the core's reports from the thread that runs the core to the thread of `context`
/// (the window's UI thread), where `target` shows them. Log lines, progress, catalogue and
/// serial are queued in order; message boxes block the calling thread until the box has been
/// answered. Called on the context's own thread, every report goes straight to the target.
///
/// With a `frame` interval, reports are gathered and reach the target at most once per frame,
/// all of them in order: eight lanes reporting at once cost the UI thread one turn a frame, not
/// one per line. A box first delivers everything gathered before it.
class ThreadHandoffUi final : public station::StationUi {
 public:
  /// `context` decides the thread and must outlive every call; queued reports are dropped
  /// when it is destroyed first. A `frame` of zero hands each report over on its own.
  ThreadHandoffUi(QObject& context, station::StationUi& target,
                  std::chrono::milliseconds frame = std::chrono::milliseconds(0));

  /// On the context's thread: delivers every gathered report now (before the run's end is shown).
  void Flush();

  void ClearLog() override;
  void AppendLog(const std::string& line) override;
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) override;
  void ShowAppMessage(const std::string& text) override;
  void CatalogueChanged(const std::vector<std::string>& items, int selection) override;
  void SerialChanged(int serial) override;
  void Progress(const station::ProgressEvent& event) override;
  void AppendText(const station::OperatorText& text) override;
  void ShowTextMessage(const station::OperatorText& text, const std::optional<station::OperatorText>& caption,
                       station::BoxIcon icon) override;
  void ShowAppText(const station::OperatorText& text) override;
  bool Confirm(const station::OperatorText& question) override;

 private:
  void Post(std::function<void()> call);
  void Wait(const std::function<void()>& call);
  void ScheduleFlush();

  QObject& m_context;
  station::StationUi& m_target;
  const std::chrono::milliseconds m_frame;
  std::mutex m_lock;
  std::vector<std::function<void()>> m_gathered;  // under m_lock
  bool m_flushPosted = false;                     // under m_lock
  QElapsedTimer m_sinceFlush;                      // the context's thread only
};

}  // namespace pelmo::app
