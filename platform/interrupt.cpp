/*
 * Turns termination signals into something poll can wait on: the handler stores the number and
 * writes a byte to a pipe that nothing here drains, so the read end stays readable.
 */
#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace pelmo::platform {
namespace {

// Written by the signal handler, so plain atomics and a pipe: nothing else is safe there.
std::atomic<int> g_signal{0};
std::atomic<int> g_readFd{-1};
int g_writeFd = -1;

extern "C" void OnTerminationSignal(int sig) {
  int expected = 0;
  // The exchange succeeds only from 0, so SIGINT followed by SIGTERM leaves SIGINT.
  g_signal.compare_exchange_strong(expected, sig);
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_writeFd, &byte, 1);
  errno = saved;
}

}  // namespace

void CatchTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Both ends are stored before any handler is installed, so the handler finds a valid
    // descriptor.
    g_writeFd = fds[1];
    g_readFd = fds[0];
    struct sigaction sa {};
    sa.sa_handler = &OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  });
}

int InterruptFd() { return g_readFd.load(); }

int InterruptSignal() { return g_signal.load(); }

}  // namespace pelmo::platform
