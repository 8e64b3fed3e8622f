#pragma once

#include <functional>
#include <string>
#include <vector>

#include "station/station_ui.h"

class QObject;

namespace pelmo::app {

/// Hands the core's reports from the thread that runs the core to the thread of `context`
/// (the window's UI thread), where `target` shows them. Log lines, progress, catalogue and
/// serial are queued in order; message boxes block the calling thread until the box has been
/// answered. Called on the context's own thread, every report goes straight to the target.
class ThreadHandoffUi final : public station::StationUi {
 public:
  /// `context` decides the thread and must outlive every call; queued reports are dropped
  /// when it is destroyed first.
  ThreadHandoffUi(QObject& context, station::StationUi& target);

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

 private:
  void Post(std::function<void()> call);
  void Wait(const std::function<void()>& call);

  QObject& m_context;
  station::StationUi& m_target;
};

}  // namespace pelmo::app
