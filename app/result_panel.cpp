#include "app/result_panel.h"

#include <algorithm>

#include <QFontMetrics>
#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPalette>

#include "app/dialog_units.h"
#include "app/translation.h"

namespace pelmo::app {
namespace {

// Field and text colours: strong enough to tell apart across the line, with text that keeps
// its contrast on them.
struct Colours {
  QColor field;
  QColor text;
};

// A burn in progress: blue, a colour no verdict has, so that a lane still burning is never read
// as "未验证" across the line.
const QColor kInProgressField(0x15, 0x65, 0xc0);

Colours ColoursOf(ResultPanel::State state, const QPalette& base) {
  switch (state) {
    case ResultPanel::State::Verified: return {QColor(0x1b, 0x7f, 0x3b), Qt::white};
    case ResultPanel::State::NotVerified: return {QColor(0xf2, 0xa9, 0x00), Qt::black};
    case ResultPanel::State::Failed: return {QColor(0xc6, 0x28, 0x28), Qt::white};
    case ResultPanel::State::Empty: break;
  }
  return {base.color(QPalette::Window), base.color(QPalette::WindowText)};
}

ResultPanel::State StateOf(station::ResultKind kind) {
  switch (kind) {
    case station::ResultKind::Verified: return ResultPanel::State::Verified;
    case station::ResultKind::NotVerified: return ResultPanel::State::NotVerified;
    case station::ResultKind::Failed: break;
  }
  return ResultPanel::State::Failed;
}

}  // namespace

ResultPanel::ResultPanel(QWidget* parent) : QFrame(parent) {
  setObjectName("resultPanel");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);

  m_headline = new QLabel(this);
  m_headline->setObjectName("resultHeadline");
  m_headline->setAlignment(Qt::AlignCenter);
  // The word is never squeezed; the lines beside it wrap instead.
  m_headline->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  m_detail = new QLabel(this);
  m_detail->setObjectName("resultLines");
  m_detail->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_detail->setWordWrap(true);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 4, 12, 4);
  layout->setSpacing(16);
  layout->addWidget(m_headline, 0);
  layout->addWidget(m_detail, 1);

  SetHeadlinePixels(48);
  Paint(State::Empty);
}

void ResultPanel::SetHeadlinePixels(int pixels) {
  m_headlinePixels = pixels;
  FitHeadline();
}

int ResultPanel::HeadlinePixels() const {
  // The window's scale, and a panel grown with the window: the word takes about half of its
  // height, so that it reads from two metres on a large window.
  const int scaled = static_cast<int>(m_headlinePixels * FontScale());
  return std::max(scaled, height() / 2);
}

void ResultPanel::FitHeadline() {
  // A long word (another language's) gets a smaller size, so that it keeps to about half of
  // the panel and leaves room for the lines.
  QFont big = font();
  big.setBold(true);
  int pixels = HeadlinePixels();
  // Half of what is inside the frame, the margins and the gap to the lines.
  int inside = contentsRect().width();
  if (auto* box = qobject_cast<QBoxLayout*>(layout())) {
    const QMargins margins = box->contentsMargins();
    inside -= margins.left() + margins.right() + box->spacing();
  }
  const int room = std::max(1, inside / 2);
  big.setPixelSize(FittingPixels(big, pixels, room));
  m_headline->setFont(big);
  // The lines beside the word get two fifths of its size.
  QFont small = font();
  small.setPixelSize(std::max(10, HeadlinePixels() * 2 / 5));
  small.setBold(true);
  m_detail->setFont(small);
  // Laid out now, not at the next turn of the event loop: a picture taken at once shows it whole.
  if (layout()) layout()->activate();
}

int ResultPanel::FittingPixels(QFont bold, int largest, int room) {
  const QString text = m_headline->text();
  const QString key = QStringLiteral("%1/%2/").arg(largest).arg(room) + text;
  if (const auto known = m_fitted.constFind(key); known != m_fitted.cend()) return *known;
  // The largest size, in steps of 2 down to 12, whose word fits the room. A word's width grows
  // about as its size does: start from that guess and step to the answer, so that only a few
  // sizes are loaded rather than every one on the way down.
  const auto fits = [&](int size) {
    bold.setPixelSize(size);
    return QFontMetrics(bold).horizontalAdvance(text) <= room;
  };
  constexpr int kSmallest = 12;
  int pixels = largest;
  bold.setPixelSize(largest);
  if (const int wide = QFontMetrics(bold).horizontalAdvance(text); wide > room) {
    const int guess = static_cast<int>(static_cast<long long>(largest) * room / wide);
    // On the grid of the sizes tried: largest, largest - 2, ... down to the first one under 13.
    pixels = std::clamp(largest - (largest - guess + 1) / 2 * 2, largest - (largest - kSmallest + 1) / 2 * 2, largest - 2);
    while (pixels > kSmallest && !fits(pixels)) pixels -= 2;
    while (pixels + 2 < largest && fits(pixels + 2)) pixels += 2;
  }
  // A window resized many times would keep every size it passed through.
  if (m_fitted.size() > 64) m_fitted.clear();
  m_fitted.insert(key, pixels);
  return pixels;
}

void ResultPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  FitHeadline();
}

void ResultPanel::ShowReport(const station::BurnReport& report) { ShowResult(station::DescribeBurn(report)); }

void ResultPanel::ShowResult(const station::BurnResultText& result) {
  m_lines.clear();
  for (const auto& line : result.lines) m_lines << RenderText(line);
  m_headline->setText(RenderText(result.headline));
  m_detail->setText(m_lines.join('\n'));
  FitHeadline();
  m_inProgress = false;
  Paint(StateOf(result.kind));
}

void ResultPanel::ShowInProgress(const QString& headline) {
  m_lines.clear();
  m_headline->setText(headline);
  m_detail->clear();
  FitHeadline();
  m_inProgress = true;
  Paint(State::Empty);
}

void ResultPanel::Clear() {
  m_inProgress = false;
  m_lines.clear();
  m_headline->clear();
  m_detail->clear();
  Paint(State::Empty);
}

QString ResultPanel::headline() const { return m_headline->text(); }

void ResultPanel::Paint(State state) {
  const bool changed = state != m_state;
  m_state = state;
  const Colours colours = m_inProgress ? Colours{kInProgressField, Qt::white}
                                       : ColoursOf(state, parentWidget() ? parentWidget()->palette() : QPalette());
  QPalette p = palette();
  p.setColor(QPalette::Window, colours.field);
  p.setColor(QPalette::WindowText, colours.text);
  setPalette(p);
  if (changed) emit stateChanged(static_cast<int>(state));
}

}  // namespace pelmo::app
