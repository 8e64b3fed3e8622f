#pragma once

#include <QFont>
#include <QFrame>
#include <QHash>
#include <QString>
#include <QStringList>

#include "station/burn_result.h"
#include "station/reports.h"

class QLabel;

namespace pelmo::app {

/// A burn's result at a glance, readable from a few metres: a large word on a coloured field
/// (green "通过", amber "未验证", red "失败") and beside it the serial of a flashed unit or the
/// reason of a failure in words. Empty until a result is shown, and again after `Clear`.
///
/// It knows nothing of the window around it: the single-lane window puts one under its
/// controls, a lane panel puts one under its lane title. Texts come from the station's text
/// table in the window's language.
class ResultPanel : public QFrame {
  Q_OBJECT

 public:
  /// What the panel shows.
  enum class State { Empty, Verified, NotVerified, Failed };

  explicit ResultPanel(QWidget* parent = nullptr);

  /// Shows the result of a finished burn.
  void ShowReport(const station::BurnReport& report);
  /// Shows a result already put into words.
  void ShowResult(const station::BurnResultText& result);
  /// Empties the panel: no colour, no words (a new burn has started).
  void Clear();
  /// A burn runs: `headline` ("烧录中") on blue, no verdict yet (`state()` stays `Empty`).
  void ShowInProgress(const QString& headline);

  /// The verdict shown; `Empty` while none is (also while a burn is in progress).
  [[nodiscard]] State state() const { return m_state; }
  /// True while the panel shows a burn in progress.
  [[nodiscard]] bool inProgress() const { return m_inProgress; }
  /// The large word ("通过" ...); empty when the panel is empty.
  [[nodiscard]] QString headline() const;
  /// The lines beside it (serial, reason), in order.
  [[nodiscard]] QStringList lines() const { return m_lines; }

  /// The large word's height in pixels (48 by default; smaller when the word would take more
  /// than half of the panel's width); the lines beside it get two fifths of it. A panel with less
  /// room (one of several lanes) takes a smaller size.
  void SetHeadlinePixels(int pixels);

 signals:
  /// The panel shows another state (after `ShowReport`, `ShowResult` or `Clear`).
  void stateChanged(int state);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Paint(State state);
  void FitHeadline();
  [[nodiscard]] int HeadlinePixels() const;
  [[nodiscard]] int FittingPixels(QFont bold, int largest, int room);

  State m_state = State::Empty;
  bool m_inProgress = false;
  int m_headlinePixels = 48;
  QStringList m_lines;
  QLabel* m_headline = nullptr;
  QLabel* m_detail = nullptr;
  // Fitted sizes by word, room and largest size: a lane shows the same few words all day, and
  // trying sizes loads a font for each one.
  QHash<QString, int> m_fitted;
};

}  // namespace pelmo::app
