#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStringList>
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

}  // namespace pelmo::test
