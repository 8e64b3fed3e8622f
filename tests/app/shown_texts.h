#pragma once

#include <algorithm>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStringList>
#include <QStyle>
#include <QTableView>
#include <QWidget>

namespace pelmo::test {

/// True when a text holds a Chinese character (CJK ideographs, CJK and full-width punctuation).
inline bool HasChinese(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x3000 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
  }
  return false;
}

/// Every text a window shows of itself: its title, its labels, buttons, edit hints, actions,
/// log lines and table headers and cells.
inline QStringList ShownTexts(const QWidget& root) {
  QStringList texts{root.windowTitle()};
  for (const auto* action : root.actions()) texts << action->text();
  for (const auto* label : root.findChildren<QLabel*>()) texts << label->text() << label->toolTip();
  for (const auto* button : root.findChildren<QAbstractButton*>()) texts << button->text();
  for (const auto* edit : root.findChildren<QLineEdit*>()) texts << edit->placeholderText();
  for (const auto* list : root.findChildren<QListWidget*>()) {
    for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  }
  for (const auto* table : root.findChildren<QTableView*>()) {
    const auto* model = table->model();
    if (!model) continue;
    for (int c = 0; c < model->columnCount(); ++c) {
      texts << model->headerData(c, Qt::Horizontal).toString();
      for (int r = 0; r < model->rowCount(); ++r) texts << model->index(r, c).data().toString();
    }
  }
  return texts;
}

/// The texts of `texts` that are still Chinese.
inline QStringList Untranslated(const QStringList& texts) {
  QStringList found;
  for (const QString& t : texts) {
    if (HasChinese(t)) found << t;
  }
  return found;
}

/// The texts of `root`'s shown labels, buttons, check boxes and empty edits' hints that do not fit their control's
/// width at its font, each with the control's name and both widths. Labels that wrap, and labels
/// that shorten their text on purpose (with an ellipsis and the whole text in the tip), are not
/// cut.
inline QStringList CutTexts(const QWidget& root) {
  QStringList cut;
  const auto widest = [](const QFontMetrics& metrics, const QString& text) {
    int width = 0;
    for (const QString& line : text.split('\n')) width = std::max(width, metrics.horizontalAdvance(line));
    return width;
  };
  const auto report = [&](const QWidget& widget, const QString& text, int needed, int room) {
    cut << QStringLiteral("%1 \"%2\": %3 > %4").arg(widget.objectName(), text).arg(needed).arg(room);
  };
  for (const auto* label : root.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&root) || label->wordWrap() || label->text().isEmpty()) continue;
    if (label->text().contains(QChar(0x2026)) && !label->toolTip().isEmpty()) continue;
    const int needed = widest(label->fontMetrics(), label->text());
    if (needed > label->contentsRect().width()) report(*label, label->text(), needed, label->contentsRect().width());
  }
  for (const auto* button : root.findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(&root)) continue;
    QString text = button->text();
    text.remove('&');
    // The frame and the style's margins take a few pixels on each side.
    const int needed = widest(button->fontMetrics(), text) + 8;
    if (needed > button->width()) report(*button, text, needed, button->width());
  }
  for (const auto* edit : root.findChildren<QLineEdit*>()) {
    // An empty edit's hint; the frame, the margins and the clear button take their room.
    if (!edit->isVisibleTo(&root) || !edit->text().isEmpty() || edit->placeholderText().isEmpty()) continue;
    const int needed = edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + 8 +
                       (edit->isClearButtonEnabled() ? edit->height() : 0);
    if (needed > edit->width()) report(*edit, edit->placeholderText(), needed, edit->width());
  }
  for (const auto* check : root.findChildren<QCheckBox*>()) {
    if (!check->isVisibleTo(&root)) continue;
    if (check->sizeHint().width() > check->width()) report(*check, check->text(), check->sizeHint().width(), check->width());
  }
  return cut;
}

/// The first `count` lines of a list (the window's own lines, such as its welcome) that do not
/// fit the list's width: a line wider than its room is shown cut at the right.
inline QStringList CutListLines(const QListWidget& list, int count) {
  QStringList cut;
  // The item's text margins, as the log line's painter takes them.
  const int margin = 2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
  const int room = list.viewport()->width() - margin;
  for (int i = 0; i < std::min(count, list.count()); ++i) {
    const QString text = list.item(i)->text();
    const int needed = list.fontMetrics().horizontalAdvance(text);
    if (needed > room) cut << QStringLiteral("%1 line %2 \"%3\": %4 > %5").arg(list.objectName()).arg(i + 1).arg(text).arg(needed).arg(room);
  }
  return cut;
}

}  // namespace pelmo::test
