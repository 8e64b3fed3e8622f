/*
 * Paints a list line in two passes: the style draws the item without its text, then the text is
 * drawn from a cached layout. A layout is made the first time a combination of width, font and
 * text is seen and reused until the cache drops it. Colours are chosen at each paint, so selecting
 * a line or leaving the window needs no new layout.
 */
#include "app/log_line_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QWidget>

namespace pelmo::app {

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  const QWidget* widget = item.widget;
  const QStyle* style = widget ? widget->style() : QApplication::style();
  const QString text = item.text;
  // The text is saved above first; left in the item, the style would draw it too and it would
  // appear twice.
  item.text.clear();
  // Background, selection and focus frame, without the text.
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

  // The style's text margin (its focus frame's, plus one).
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const QRect area = item.rect.adjusted(margin, 0, -margin, 0);
  if (text.isEmpty() || area.width() <= 0) return;
  // The separator keeps the parts of the key apart, so a width of 12 before "3" cannot match a
  // width of 1 before "23".
  const QString key = QString::number(area.width()) + QLatin1Char('\x1f') + item.font.key() + QLatin1Char('\x1f') + text;
  QStaticText* laidOut = m_laidOut.object(key);
  if (laidOut == nullptr) {
    laidOut = new QStaticText(item.fontMetrics.elidedText(text, item.textElideMode, area.width()));
    laidOut->setTextFormat(Qt::PlainText);
    laidOut->setPerformanceHint(QStaticText::AggressiveCaching);
    // Prepared with the font that is set on the painter below; another font would force a new
    // layout at drawing.
    laidOut->prepare(QTransform(), item.font);
    // The cache owns the layout from here. Each entry costs 1 of 512, so inserting may drop older
    // ones but not this one, and the pointer stays valid for the drawing below.
    m_laidOut.insert(key, laidOut);
  }
  // Disabled is tested first, so it wins over an active window.
  const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
                                     : (item.state & QStyle::State_Active) ? QPalette::Normal
                                                                            : QPalette::Inactive;
  const QPalette::ColorRole role = (item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
  painter->save();
  painter->setFont(item.font);
  painter->setPen(item.palette.color(group, role));
  // Centres the text in the row: 15 pixels of text in a row of 20 start 2.5 below its top.
  const qreal top = area.top() + (area.height() - laidOut->size().height()) / 2.0;
  painter->drawStaticText(QPointF(area.left(), top), *laidOut);
  painter->restore();
}

}  // namespace pelmo::app
