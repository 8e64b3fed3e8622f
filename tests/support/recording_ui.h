#pragma once

#include <functional>
#include <string>
#include <vector>

#include "station/station_ui.h"

namespace pelmo::test {

/// A StationUi that keeps everything it is told, for assertions.
class RecordingUi : public station::StationUi {
 public:
  struct Box {
    std::string text;
    std::string caption;        ///< empty: the program's name
    station::BoxIcon icon = station::BoxIcon::None;
    bool applicationWide = false;
  };

  void ClearLog() override {
    log.clear();
    ++clears;
  }
  void AppendLog(const std::string& line) override { log.push_back(line); }
  void ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) override {
    boxes.push_back({text, caption, icon, false});
  }
  void ShowAppMessage(const std::string& text) override {
    boxes.push_back({text, "", station::BoxIcon::Warning, true});
  }
  void CatalogueChanged(const std::vector<std::string>& items, int selection) override {
    catalogue = items;
    catalogueSelection = selection;
    ++catalogueChanges;
  }
  void SerialChanged(int serial) override { serials.push_back(serial); }
  void Progress(const station::ProgressEvent& event) override {
    progress.push_back(event);
    if (onProgress) onProgress(event);
  }
  bool Confirm(const station::OperatorText& question) override {
    questions.push_back(station::Render(question));
    return yes;
  }

  std::vector<std::string> log;
  int clears = 0;
  std::vector<Box> boxes;
  std::vector<std::string> catalogue;
  int catalogueSelection = -1;
  int catalogueChanges = 0;
  std::vector<int> serials;
  std::vector<station::ProgressEvent> progress;
  std::vector<std::string> questions;  ///< yes/no questions asked, as the station words them
  bool yes = false;                    ///< the answer to every question
  /// Called at each progress event, after it is kept (to act at a step of the burn).
  std::function<void(const station::ProgressEvent&)> onProgress;
};

}  // namespace pelmo::test
