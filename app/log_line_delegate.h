#pragma once

#include <QCache>
#include <QStaticText>
#include <QString>
#include <QStyledItemDelegate>

namespace pelmo::app {

/// Paints the log list's lines from laid-out texts kept for the lines in view: with eight lanes
/// the list repaints many times a second, and laying every visible line out again at each repaint
/// was most of the UI thread's work. Draws as the style does (background, selection, focus; the
/// text elided at the right).
class LogLineDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  // By text, width and font; a few screens of lines.
  mutable QCache<QString, QStaticText> m_laidOut{512};
};

}  // namespace pelmo::app
