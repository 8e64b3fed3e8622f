/*
 * Draws a day's production as stacked bars per hour under a yield line. Refresh stores a request,
 * a pool thread reads the sums, and the watcher's finished signal brings them back to the UI
 * thread, where Show builds series and axes anew. A request made during a read waits in a single
 * slot, where a later one replaces it, and starts after the running read's result is drawn.
 */
#include "app/production_chart.h"

#include <algorithm>

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QStackedBarSeries>
#include <QValueAxis>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/translation.h"
#include "app/window_texts.h"

namespace pelmo::app {
namespace {

// At least a working shift's hours on the axis, so that one burn is not one wide bar.
constexpr int kMinimumHours = 8;

// Widens the span to at least eight hours, first at its end, then at its start where hour 23 is
// the limit. Hours 10 to 11 give 10 to 17, 20 to 21 give 16 to 23, and no span gives 8 to 15. Show
// indexes the hours with this result.
std::pair<int, int> HoursShown(const DayProduction& day) {
  const auto span = day.span().value_or(std::pair{8, 8});
  const int last = std::min(23, std::max(span.second, span.first + kMinimumHours - 1));
  const int first = std::max(0, std::min(span.first, last - kMinimumHours + 1));
  return {first, last};
}

}  // namespace

ProductionChart::ProductionChart(QWidget* parent) : QWidget(parent) {
  setObjectName("productionChart");
  m_title = new QLabel(Tr(text::kDayProductionTitle), this);
  m_title->setObjectName("productionTitle");
  QFont bold = m_title->font();
  bold.setBold(true);
  m_title->setFont(bold);
  m_view = new QChartView(new QChart, this);
  m_view->setObjectName("productionChartView");
  m_view->setRenderHint(QPainter::Antialiasing);
  m_view->chart()->legend()->setAlignment(Qt::AlignRight);
  m_view->chart()->setMargins(QMargins(2, 2, 2, 2));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(m_title);
  layout->addWidget(m_view, 1);
  connect(&m_watcher, &QFutureWatcher<DayProductionRead>::finished, this, [this] {
    Show(m_watcher.result());
    if (m_pending) StartRead();
  });
  Show({});
}

// Blocks until a read under way has ended; its result is no longer drawn.
ProductionChart::~ProductionChart() { m_watcher.waitForFinished(); }

CountScale CountScaleFor(int most) {
  constexpr int kMostSteps = 5;
  const int need = std::max(4, most + 1);
  CountScale scale;
  for (int decade = 1;; decade *= 10) {
    // Rounds the need up to a multiple of each step in turn. A largest count of 12 needs 13: step
    // 1 takes 13 steps, step 2 reaches 14 in 7, and step 5 reaches 15 in 3 and is taken.
    for (const int step : {decade, 2 * decade, 5 * decade}) {
      scale.step = step;
      scale.top = (need + step - 1) / step * step;
      if (scale.top / step <= kMostSteps) return scale;
    }
  }
}

QChart* ProductionChart::chart() const { return m_view->chart(); }

void ProductionChart::Refresh(const std::string& location, const std::string& day,
                              const std::optional<std::string>& station) {
  m_pending = Request{location, day, station};
  if (!m_watcher.isRunning()) StartRead();
}

void ProductionChart::StartRead() {
  // Needs a pending request. The slot is emptied so that the finished handler sees only requests
  // made since; the job holds its own copy and touches no member.
  const Request request = *m_pending;
  m_pending.reset();
  m_watcher.setFuture(QtConcurrent::run(
      [request] { return ReadDayProduction(request.location, request.day, request.station); }));
}

void ProductionChart::Show(const DayProductionRead& read) {
  m_shown = read.day;
  QChart* chart = m_view->chart();
  chart->removeAllSeries();
  // removeAxis gives ownership back, so each axis is deleted here, while removeAllSeries deletes
  // the series itself.
  for (auto* axis : chart->axes()) {
    chart->removeAxis(axis);
    delete axis;
  }
  const auto [first, last] = HoursShown(m_shown);
  auto* verified = new QBarSet(Tr(text::kOutcomeVerified));
  auto* notVerified = new QBarSet(Tr(text::kOutcomeNotVerified));
  auto* failed = new QBarSet(Tr(text::kDayProductionFailed));
  // The result panel's colours.
  verified->setColor(QColor(0x1b, 0x7f, 0x3b));
  notVerified->setColor(QColor(0xf2, 0xa9, 0x00));
  failed->setColor(QColor(0xc6, 0x28, 0x28));
  auto* yield = new QLineSeries;
  yield->setName(Tr(text::kDayProductionYield));
  yield->setPointsVisible(true);
  QStringList hours;
  int most = 0;
  for (int h = first; h <= last; ++h) {
    const HourProduction& hour = m_shown.hours[static_cast<std::size_t>(h)];
    hours << QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0'));
    *verified << hour.verified;
    *notVerified << hour.notVerified;
    *failed << hour.failed;
    most = std::max(most, hour.verified + hour.notVerified + hour.failed);
    // Categories lie at 0, 1, 2 along the axis: when the first hour is 10, hour 12 is at x 2. An
    // hour without a yield adds no point.
    if (const auto fpy = hour.firstPassYield()) yield->append(h - first, *fpy * 100.0);
  }
  auto* bars = new QStackedBarSeries;
  bars->append(verified);
  bars->append(notVerified);
  bars->append(failed);
  chart->addSeries(bars);
  chart->addSeries(yield);

  auto* hourAxis = new QBarCategoryAxis;
  hourAxis->append(hours);
  auto* unitAxis = new QValueAxis;
  // Ticks on whole numbers at even steps: a tick between two counts would be labelled with a
  // count it does not stand for.
  const CountScale scale = CountScaleFor(most);
  unitAxis->setRange(0, scale.top);
  unitAxis->setLabelFormat(QStringLiteral("%d"));
  unitAxis->setTickCount(scale.ticks());
  auto* yieldAxis = new QValueAxis;
  yieldAxis->setRange(0, 100);
  yieldAxis->setLabelFormat(QStringLiteral("%d%%"));
  chart->addAxis(hourAxis, Qt::AlignBottom);
  chart->addAxis(unitAxis, Qt::AlignLeft);
  chart->addAxis(yieldAxis, Qt::AlignRight);
  // Attaching works only once the chart holds both the series and the axis.
  bars->attachAxis(hourAxis);
  bars->attachAxis(unitAxis);
  yield->attachAxis(hourAxis);
  yield->attachAxis(yieldAxis);

  m_title->setToolTip(QString::fromStdString(read.error));
  m_title->setText(read.error.empty() ? Tr(text::kDayProductionTitle) : Tr(text::kDayProductionUnreadable));
  emit refreshed(QString::fromStdString(read.error));
}

}  // namespace pelmo::app
