/*
 * Shows one lane's burn from start to report. Start clears the last unit and begins the progress
 * clock, Apply feeds in each event, ShowNote collects messages, and Finish stops the clock and
 * shows the result. The bar and step text are both drawn from m_progress by ShowProgress, which
 * runs after each change and on a timer in between. Nothing here starts a burn: a click only emits
 * the lane's number.
 */
#include "app/lane_panel.h"

#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/progress_bar.h"
#include "app/result_panel.h"
#include "app/step_label.h"
#include "app/translation.h"
#include "app/window_texts.h"

namespace pelmo::app {
namespace {

// A lane without a name is titled by its number. Computed once in the constructor, so the title
// stays fixed for the panel's life.
QString TitleOf(const station::Lane& lane) {
  if (!lane.name.empty()) return QString::fromStdString(lane.name);
  return Tr(text::kLaneTitle).arg(lane.number);
}

}  // namespace

LanePanel::LanePanel(const station::Lane& lane, LaneLook look, QWidget* parent)
    : QFrame(parent), m_number(lane.number), m_look(look), m_titleText(TitleOf(lane)) {
  setObjectName(QStringLiteral("lane%1").arg(lane.number));
  setFrameShape(QFrame::StyledPanel);
  setCursor(Qt::PointingHandCursor);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(2);

  auto* title = new QLabel(this);
  title->setObjectName("laneTitle");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  const QString probe = lane.probe ? Tr(text::kLaneProbe).arg(*lane.probe) : Tr(text::kLaneDefaultProbe);
  title->setText(m_titleText + QStringLiteral(" · ") + probe);
  layout->addWidget(title);

  m_chip = new QLabel(this);
  m_chip->setObjectName("laneChip");
  m_serial = new QLabel(this);
  m_serial->setObjectName("laneSerial");
  layout->addWidget(m_chip);
  layout->addWidget(m_serial);

  m_bar = new QProgressBar(this);
  m_bar->setObjectName("laneProgress");
  m_bar->setTextVisible(false);
  m_bar->setMaximumHeight(10);
  layout->addWidget(m_bar);

  m_step = new StepLabel(this);
  m_step->setObjectName("laneStep");
  layout->addWidget(m_step);

  m_notes = new QLabel(this);
  m_notes->setObjectName("laneMessages");
  m_notes->setWordWrap(true);
  m_notes->setStyleSheet(QStringLiteral("color: #a00000;"));
  m_notes->hide();
  layout->addWidget(m_notes);

  // In this look the labels and bar above still exist and are updated, but stay hidden with the
  // frame, so the other methods need no case of their own.
  if (look == LaneLook::Alone) {
    // The window places the result among its controls; nothing else of the frame is shown.
    m_result = new ResultPanel(parent);
    // The result is a child of the panel's parent, not of the panel; inside this hidden frame it
    // could not be seen.
    setCursor(Qt::ArrowCursor);
    setVisible(false);
  } else {
    m_result = new ResultPanel(this);
    m_result->setObjectName("laneResult");
    m_result->SetHeadlinePixels(28);
    m_result->setMinimumHeight(48);
    // The stretch of 1 gives the result the height the other rows leave over.
    layout->addWidget(m_result, 1);
  }

  // Only sets the pace, four times a second; the timer runs from Start to Finish.
  m_ticker.setInterval(250);
  connect(&m_ticker, &QTimer::timeout, this, &LanePanel::ShowProgress);
  ShowProgress();
  m_chip->setText(Tr(text::kLaneChip).arg(QStringLiteral("-")));
  m_serial->setText(Tr(text::kLaneSerial).arg(QStringLiteral("-")));
}

// Also wipes what the last burn left, since Apply and Finish skip an empty chip ID and would leave
// the old unit's on show.
void LanePanel::Start() {
  m_result->Clear();
  m_messages.clear();
  m_notes->clear();
  m_notes->hide();
  m_chip->setText(Tr(text::kLaneChip).arg(QStringLiteral("-")));
  m_serial->setText(Tr(text::kLaneSerial).arg(QStringLiteral("-")));
  m_result->ShowInProgress(Tr(text::kLaneBurning));
  m_progress.Start(Handler::Burn, ProgressStatus::Clock::now());
  m_ticker.start();
  ShowProgress();
}

void LanePanel::ShowChip(const QString& chipId) { m_chip->setText(Tr(text::kLaneChip).arg(chipId)); }

void LanePanel::ShowSerial(const QString& serial) { m_serial->setText(Tr(text::kLaneSerial).arg(serial)); }

void LanePanel::Apply(const station::ProgressEvent& event) {
  // The unit's chip and serial as the burn learns them.
  if (!event.chipId.empty()) ShowChip(QString::fromStdString(event.chipId));
  // Zero means no serial in this event; the one already shown stays.
  if (event.serial > 0) ShowSerial(QString::number(event.serial));
  // Events redraw at once instead of waiting up to 250 ms for the next tick.
  m_progress.Apply(event, ProgressStatus::Clock::now());
  ShowProgress();
}

void LanePanel::ShowNote(const QString& text, station::BoxIcon icon) {
  (void)icon;
  // Notes add up, one per line, until the next Start, so a later message does not hide an earlier
  // one.
  m_messages << text;
  m_notes->setText(m_messages.join(QLatin1Char('\n')));
  m_notes->show();
}

void LanePanel::Finish(const station::BurnReport& report) {
  // Stopped first, and the progress finished before the last ShowProgress below, so that call
  // draws the final state and no tick follows it.
  m_ticker.stop();
  m_progress.Finish(ProgressStatus::Clock::now());
  // A report without a chip ID keeps the one an event may have shown during the burn.
  if (!report.chipId.empty()) ShowChip(QString::fromStdString(report.chipId));
  // A serial belongs to the unit once its encoded ID was issued for it; one taken for a unit
  // that got none went back to the station.
  ShowSerial(report.encodedId.empty() ? QStringLiteral("-") : QString::number(report.serial));
  m_result->ShowReport(report);
  ShowProgress();
}

// A left press is accepted and goes no further; other buttons get the frame's usual handling. It
// fires on the press, not the release.
void LanePanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    event->accept();
    emit clicked(m_number);
    return;
  }
  QFrame::mousePressEvent(event);
}

// Reads the clock at each call, so the time shown moves on even when no event has arrived.
void LanePanel::ShowProgress() {
  ShowOnBar(*m_bar, m_progress.maximum(), m_progress.value());
  // Shorter texts for a narrow lane: without the time, then the step alone; never a cut word.
  m_step->SetTexts(m_progress.Texts(ProgressStatus::Clock::now()));
}

}  // namespace pelmo::app
