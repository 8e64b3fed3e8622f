#include "app/thread_handoff_ui.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace pelmo::app {

ThreadHandoffUi::ThreadHandoffUi(QObject& context, station::StationUi& target)
    : m_context(context), m_target(target) {}

void ThreadHandoffUi::Post(std::function<void()> call) {
  if (QThread::currentThread() == m_context.thread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(&m_context, std::move(call), Qt::QueuedConnection);
}

void ThreadHandoffUi::Wait(const std::function<void()>& call) {
  if (QThread::currentThread() == m_context.thread()) {
    call();
    return;
  }
  // Queued behind every report posted before it, so the box appears after those log lines.
  QMetaObject::invokeMethod(&m_context, call, Qt::BlockingQueuedConnection);
}

void ThreadHandoffUi::ClearLog() {
  Post([this] { m_target.ClearLog(); });
}

void ThreadHandoffUi::AppendLog(const std::string& line) {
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

}  // namespace pelmo::app
