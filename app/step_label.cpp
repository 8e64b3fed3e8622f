#include "app/step_label.h"

#include <limits>

#include <QEvent>

namespace pelmo::app {
namespace {

constexpr int kLines = 2;

}  // namespace

StepLabel::StepLabel(QWidget* parent) : QLabel(parent) {
  // The label takes the width its layout gives it and always the height of two lines, so that
  // the panel does not jump as the text changes.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

bool StepLabel::Fits(const QFontMetrics& metrics, const QString& text, int width, int lines) {
  // A word wider than the room makes the rectangle wider than it: Qt does not break words.
  const QRect needed =
      metrics.boundingRect(QRect(0, 0, width, std::numeric_limits<int>::max() / 2), Qt::TextWordWrap, text);
  return needed.width() <= width && needed.height() <= lines * metrics.lineSpacing();
}

void StepLabel::SetTexts(const QStringList& texts) {
  if (texts == m_texts && !texts.isEmpty()) return;
  m_texts = texts;
  Choose();
}

QSize StepLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {0, kLines * fontMetrics().lineSpacing() + m.top() + m.bottom()};
}

QSize StepLabel::sizeHint() const { return minimumSizeHint(); }

void StepLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Choose();
}

void StepLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    updateGeometry();
    Choose();
  }
}

void StepLabel::Choose() {
  QString shown = m_texts.isEmpty() ? QString() : m_texts.back();
  for (const QString& text : m_texts) {
    if (Fits(fontMetrics(), text, contentsRect().width(), kLines)) {
      shown = text;
      break;
    }
  }
  if (shown != text()) setText(shown);
  setToolTip(shown == fullText() ? QString() : fullText());
}

}  // namespace pelmo::app
