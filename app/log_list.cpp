#include "app/log_list.h"

#include <QScrollBar>
#include <QTimer>

#include "app/log_line_delegate.h"

namespace pelmo::app {

LogList::LogList(QWidget* parent, int kept, int dropped) : QListWidget(parent), m_kept(kept), m_dropped(dropped) {
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Every line is one line high: the list places a new line without measuring all the others.
  setUniformItemSizes(true);
  setItemDelegate(new LogLineDelegate(this));
}

void LogList::Append(const QString& line) {
  const QScrollBar* bar = verticalScrollBar();
  const bool follow = m_followPending || bar->value() >= bar->maximum();
  addItem(line);
  if (count() > m_kept + m_dropped) DropOldest(follow);
  if (!follow || m_followPending) return;
  // Once per turn of the event loop, however many lines the lanes delivered in it.
  m_followPending = true;
  QTimer::singleShot(0, this, [this] {
    m_followPending = false;
    scrollToBottom();
  });
}

void LogList::DropOldest(bool following) {
  if (following) {
    model()->removeRows(0, m_dropped);
    return;
  }
  // An operator reading an older line keeps it in view while it is kept. The list lays its lines
  // out later; laid out now, it knows which line is at the top.
  doItemsLayout();
  const int topRow = indexAt(QPoint(0, 0)).row();
  model()->removeRows(0, m_dropped);
  if (topRow < m_dropped) return;
  doItemsLayout();
  scrollTo(model()->index(topRow - m_dropped, 0), QAbstractItemView::PositionAtTop);
}

}  // namespace pelmo::app
