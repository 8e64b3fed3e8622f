#pragma once

#include <optional>
#include <string>

#include <QFutureWatcher>
#include <QWidget>

#include "app/day_production.h"

class QChart;
class QChartView;
class QLabel;

namespace pelmo::app {

/// The count axis of a chart: from 0 to `top` in whole steps of 1, 2, 5, 10, 20 ..., at most
/// five of them, `top` above the largest count so that the tallest bar never touches it.
struct CountScale {
  int top = 4;
  int step = 1;
  [[nodiscard]] int ticks() const { return top / step + 1; }
};

/// The scale of a count axis whose largest count is `most`.
[[nodiscard]] CountScale CountScaleFor(int most);

/// "今日产量": the day's units per hour by outcome (stacked bars: verified, not verified, failed)
/// and the first-pass yield as a line. The record is read and summed up on a thread of the pool,
/// never on the UI thread; the chart is drawn when the sums arrive.
class ProductionChart : public QWidget {
  Q_OBJECT

 public:
  explicit ProductionChart(QWidget* parent = nullptr);
  ~ProductionChart() override;

  /// Reads `day` ("YYYY-MM-DD") of the record at `location` (of `station` only, when given)
  /// anew. A refresh asked for while one runs follows it.
  void Refresh(const std::string& location, const std::string& day, const std::optional<std::string>& station);

  /// The sums the chart shows now.
  [[nodiscard]] const DayProduction& shown() const { return m_shown; }
  /// The chart itself (its series and axes).
  [[nodiscard]] QChart* chart() const;

 signals:
  /// The chart shows the sums of the last refresh (`error` empty) or says it could not read.
  void refreshed(const QString& error);

 private:
  void Show(const DayProductionRead& read);
  void StartRead();

  struct Request {
    std::string location;
    std::string day;
    std::optional<std::string> station;
  };
  std::optional<Request> m_pending;
  QFutureWatcher<DayProductionRead> m_watcher;
  DayProduction m_shown;
  QLabel* m_title = nullptr;
  QChartView* m_view = nullptr;
};

}  // namespace pelmo::app
