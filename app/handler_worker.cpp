#include "app/handler_worker.h"

#include <exception>

#include <QEventLoop>
#include <QMetaObject>
#include <QtGlobal>

#include "platform/thread_priority.h"

namespace pelmo::app {

HandlerWorker::HandlerWorker(int niceness, QObject* parent) : QObject(parent), m_context(std::make_unique<QObject>()) {
  m_thread.setObjectName(QStringLiteral("station-worker"));
  m_context->moveToThread(&m_thread);
  m_thread.start();
  // Queued before any job, so every job runs at the lowered priority.
  if (niceness > 0) {
    QMetaObject::invokeMethod(m_context.get(), [niceness] { (void)platform::RunCallingThreadBelowProcess(niceness); },
                              Qt::QueuedConnection);
  }
}

HandlerWorker::~HandlerWorker() {
  WaitUntilIdle();
  m_thread.quit();
  m_thread.wait();
}

bool HandlerWorker::Start(std::function<void()> job, std::function<void()> done) {
  if (m_busy) return false;
  m_busy = true;
  QMetaObject::invokeMethod(
      m_context.get(),
      [this, job = std::move(job), done = std::move(done)]() mutable {
        try {
          job();
        } catch (const std::exception& e) {
          // The core reports its failures itself; an escaping exception is a fault, but the
          // window must still learn that the handler has ended.
          qCritical("station handler ended by an exception: %s", e.what());
        } catch (...) {
          qCritical("station handler ended by an unknown exception");
        }
        QMetaObject::invokeMethod(
            this,
            [this, done = std::move(done)] {
              m_busy = false;
              if (done) done();
              emit idle();
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  return true;
}

void HandlerWorker::WaitUntilIdle() {
  if (!m_busy) return;
  QEventLoop loop;
  connect(this, &HandlerWorker::idle, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace pelmo::app
