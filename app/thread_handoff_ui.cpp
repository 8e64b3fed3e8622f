/*
 * Carries calls made on a worker thread over to the context's thread. Reports go through Post,
 * which queues or gathers a closure and returns; boxes go through Wait, which holds the caller
 * until the target returns. With a frame interval, gathered closures share one pending flush, and
 * both a direct call and a box flush the gathered list first, so the order is kept.
 */
#include "app/thread_handoff_ui.h"

#include <algorithm>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace pelmo::app {

ThreadHandoffUi::ThreadHandoffUi(QObject& context, station::StationUi& target, std::chrono::milliseconds frame)
    : m_context(context), m_target(target), m_frame(frame) {}

void ThreadHandoffUi::Post(std::function<void()> call) {
  if (QThread::currentThread() == m_context.thread()) {
    Flush();
    call();
    return;
  }
  if (m_frame.count() <= 0) {
    QMetaObject::invokeMethod(&m_context, std::move(call), Qt::QueuedConnection);
    return;
  }
  const std::lock_guard lock(m_lock);
  m_gathered.push_back(std::move(call));
  // One flush serves the whole batch: until Flush clears the flag, later reports only join the
  // list.
  if (m_flushPosted) return;
  m_flushPosted = true;
  QMetaObject::invokeMethod(&m_context, [this] { ScheduleFlush(); }, Qt::QueuedConnection);
}

void ThreadHandoffUi::ScheduleFlush() {
  // The first report after a quiet time goes at once; then one delivery a frame at most.
  const qint64 since = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : m_frame.count();
  // With a 40 ms frame and the last delivery 15 ms ago this waits 25 ms; after 60 ms it waits 0.
  const auto wait = static_cast<int>(std::max<qint64>(0, m_frame.count() - since));
  QTimer::singleShot(wait, &m_context, [this] { Flush(); });
}

void ThreadHandoffUi::Flush() {
  std::vector<std::function<void()>> calls;
  {
    // Held only for the swap: the calls run unlocked, so worker threads can go on posting
    // meanwhile.
    const std::lock_guard lock(m_lock);
    calls.swap(m_gathered);
    m_flushPosted = false;
  }
  // A direct call or a box may have emptied the list before the timer fired.
  if (calls.empty()) return;
  m_sinceFlush.start();
  for (const auto& call : calls) call();
}

void ThreadHandoffUi::Wait(const std::function<void()>& call) {
  // A blocking queued call to the current thread would deadlock, so here the call runs directly.
  if (QThread::currentThread() == m_context.thread()) {
    Flush();
    call();
    return;
  }
  // Queued behind every report posted before it, so the box appears after those log lines.
  QMetaObject::invokeMethod(
      &m_context,
      [this, &call] {
        Flush();
        call();
      },
      Qt::BlockingQueuedConnection);
}

void ThreadHandoffUi::ClearLog() {
  Post([this] { m_target.ClearLog(); });
}

void ThreadHandoffUi::AppendLog(const std::string& line) {
  // The closure can outlive this call, so it holds a copy of the line.
  Post([this, line] { m_target.AppendLog(line); });
}

void ThreadHandoffUi::ShowMessage(const std::string& text, const std::string& caption, station::BoxIcon icon) {
  Wait([&] { m_target.ShowMessage(text, caption, icon); });
}

void ThreadHandoffUi::ShowAppMessage(const std::string& text) {
  Wait([&] { m_target.ShowAppMessage(text); });
}

void ThreadHandoffUi::CatalogueChanged(const std::vector<std::string>& items, int selection) {
  Post([this, items, selection] { m_target.CatalogueChanged(items, selection); });
}

void ThreadHandoffUi::SerialChanged(int serial) {
  Post([this, serial] { m_target.SerialChanged(serial); });
}

void ThreadHandoffUi::Progress(const station::ProgressEvent& event) {
  Post([this, event] { m_target.Progress(event); });
}

void ThreadHandoffUi::AppendText(const station::OperatorText& text) {
  Post([this, text] { m_target.AppendText(text); });
}

void ThreadHandoffUi::ShowTextMessage(const station::OperatorText& text,
                                      const std::optional<station::OperatorText>& caption, station::BoxIcon icon) {
  Wait([&] { m_target.ShowTextMessage(text, caption, icon); });
}

void ThreadHandoffUi::ShowAppText(const station::OperatorText& text) {
  Wait([&] { m_target.ShowAppText(text); });
}

bool ThreadHandoffUi::Confirm(const station::OperatorText& question) {
  bool yes = false;
  // References suffice here because Wait returns only after the target has answered and set the
  // result.
  Wait([&] { yes = m_target.Confirm(question); });
  return yes;
}

}  // namespace pelmo::app
