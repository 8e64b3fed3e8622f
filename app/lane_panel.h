#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "app/progress_status.h"
#include "station/lanes.h"
#include "station/reports.h"
#include "station/station_ui.h"

class QLabel;
class QProgressBar;

namespace pelmo::app {

class StepLabel;
class ResultPanel;

/// How a lane panel sits in the window.
enum class LaneLook {
  /// One of several panels: title, unit, progress, messages and result in a frame of its own.
  OneOfSeveral,
  /// The station's only lane: the window's own log, progress and boxes tell the burn, so the
  /// panel shows its result alone, which the window places among its controls (`result()`).
  Alone,
};

/// One lane of the station: its title (name, probe), the chip and serial of its last unit, its
/// own progress bar and step, the messages of its burn, and the large result. A click on it
/// asks for the lane to be started again. It shows; the window decides.
class LanePanel : public QFrame {
  Q_OBJECT

 public:
  explicit LanePanel(const station::Lane& lane, LaneLook look = LaneLook::OneOfSeveral, QWidget* parent = nullptr);

  [[nodiscard]] int number() const { return m_number; }
  [[nodiscard]] LaneLook look() const { return m_look; }
  /// The lane's title: its name, or "通道 N" without one. Also the log list's prefix.
  [[nodiscard]] const QString& title() const { return m_titleText; }
  [[nodiscard]] ResultPanel* result() const { return m_result; }
  /// The messages the lane's burn has shown, in order (instead of boxes).
  [[nodiscard]] const QStringList& messages() const { return m_messages; }

  /// A burn starts: the last unit's result, chip, serial and messages go; "烧录中" on blue.
  void Start();
  /// The burn moved on.
  void Apply(const station::ProgressEvent& event);
  /// A box the burn asked for, shown in the panel; the burn goes on at once.
  void ShowNote(const QString& text, station::BoxIcon icon);
  /// The burn has ended with `report`.
  void Finish(const station::BurnReport& report);

 signals:
  /// The operator clicked the panel.
  void clicked(int number);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void ShowProgress();
  void ShowChip(const QString& chipId);
  void ShowSerial(const QString& serial);

  int m_number;
  LaneLook m_look;
  QString m_titleText;
  ProgressStatus m_progress;
  QTimer m_ticker;  // the countdown and elapsed time while the lane burns
  QStringList m_messages;
  QLabel* m_chip = nullptr;
  QLabel* m_serial = nullptr;
  QProgressBar* m_bar = nullptr;
  StepLabel* m_step = nullptr;
  QLabel* m_notes = nullptr;
  ResultPanel* m_result = nullptr;
};

}  // namespace pelmo::app
