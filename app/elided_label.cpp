#include "app/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace pelmo::app {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // The label takes the width its layout gives it; its text adapts, not the layout.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setWordWrap(false);
}

void ElidedLabel::SetFullText(const QString& text) {
  if (text == m_full && !text.isEmpty()) return;
  m_full = text;
  Elide();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) Elide();
}

void ElidedLabel::Elide() {
  const QString shown = fontMetrics().elidedText(m_full, Qt::ElideMiddle, contentsRect().width());
  setText(shown);
  // The tool tip carries the whole text only when some of it is hidden.
  setToolTip(shown == m_full ? QString() : m_full);
}

}  // namespace pelmo::app
