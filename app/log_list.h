#pragma once

#include <QListWidget>
#include <QString>

namespace pelmo::app {

/// The window's log list: lines appended at the bottom and never selected; it follows its newest
/// line, as a terminal does, unless the operator has scrolled up to read an earlier one. A window
/// of lanes never clears it, so it keeps the newest `kept` lines of the day, dropping the oldest
/// `dropped` at a time so that a line's cost stays small.
class LogList : public QListWidget {
  Q_OBJECT

 public:
  static constexpr int kKept = 10000;
  static constexpr int kDropped = 1000;

  explicit LogList(QWidget* parent = nullptr, int kept = kKept, int dropped = kDropped);

  void Append(const QString& line);

 private:
  void DropOldest(bool following);

  int m_kept;
  int m_dropped;
  bool m_followPending = false;  // scrolls to the newest line at the next turn of the event loop
};

}  // namespace pelmo::app
