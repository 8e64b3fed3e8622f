#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QThread>

namespace pelmo::app {

/// One worker thread that runs the window's handlers, one at a time. Start and the completion
/// callbacks belong to the thread that created the worker (the UI thread).
class HandlerWorker : public QObject {
  Q_OBJECT

 public:
  /// `niceness` above the UI thread's (0-19) for the worker thread: its work never takes the CPU
  /// from the window.
  explicit HandlerWorker(int niceness = 0, QObject* parent = nullptr);
  /// Waits for a running handler (keeping the UI thread's events flowing), then stops the thread.
  ~HandlerWorker() override;

  HandlerWorker(const HandlerWorker&) = delete;
  HandlerWorker& operator=(const HandlerWorker&) = delete;

  /// True from Start until the handler's `done` has run.
  [[nodiscard]] bool busy() const { return m_busy; }

  /// Runs `job` on the worker thread, then `done` on this thread. Refuses (false) while a
  /// handler is running.
  [[nodiscard]] bool Start(std::function<void()> job, std::function<void()> done);

  /// Returns once no handler is running, processing this thread's events meanwhile.
  void WaitUntilIdle();

 signals:
  /// A handler has ended and its `done` has run.
  void idle();

 private:
  QThread m_thread;
  std::unique_ptr<QObject> m_context;  // lives on m_thread; receives the jobs
  bool m_busy = false;
};

}  // namespace pelmo::app
