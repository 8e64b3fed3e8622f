#pragma once

// A loopback relay in front of a GDB server, for faults at a chosen moment: it asks for the
// server's port at each new connection (so a test can swap the target behind one address), and
// calls a test's action once, when a client's bytes first hold a marker (an "m100000," read, an
// "X100000," write), before they are passed on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http_server.h"

namespace pelmo::test {

class GdbRelay {
 public:
  /// Relays each connection to 127.0.0.1:`upstream()`, asked when the connection comes.
  explicit GdbRelay(std::function<int()> upstream) : m_upstream(std::move(upstream)) {
    if (::pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { Loop(); });
  }
  ~GdbRelay() {
    m_stop = true;
    (void)!::write(m_wake[1], "x", 1);
    m_thread.join();
    for (const Pair& p : m_pairs) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }
  GdbRelay(const GdbRelay&) = delete;
  GdbRelay& operator=(const GdbRelay&) = delete;

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(m_listener.port()); }

  /// Runs `action` once, on the relay's thread, when a client first sends one of `markers`; the
  /// bytes holding it are passed on afterwards (to a server the action may have ended).
  void When(std::vector<std::string> markers, std::function<void()> action) {
    const std::lock_guard lock(m_mutex);
    m_markers = std::move(markers);
    m_action = std::move(action);
  }
  /// Whether the action ran.
  [[nodiscard]] bool fired() const { return m_fired; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };

  static int Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Loop() {
    while (!m_stop) {
      std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener.fd(), POLLIN, 0}};
      for (const Pair& p : m_pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0 || (fds[0].revents & POLLIN)) continue;
      const std::size_t polled = m_pairs.size();
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < polled; ++i) {
        Pair& p = m_pairs[i];
        bool open = true;
        if (fds[2 + 2 * i].revents) open = Relay(p.client, p.server, true);
        if (open && fds[3 + 2 * i].revents) open = Relay(p.server, p.client, false);
        if (open) {
          kept.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // A server that is gone: the client's connection closes at once, as a refusal would.
        const int server = client >= 0 ? Dial(m_upstream()) : -1;
        if (server >= 0) kept.push_back({client, server});
        else if (client >= 0) ::close(client);
      }
      m_pairs = std::move(kept);
    }
  }

  bool Relay(int from, int to, bool fromClient) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (fromClient) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      std::function<void()> action;
      {
        const std::lock_guard lock(m_mutex);
        for (const std::string& marker : m_markers) {
          if (m_action && chunk.find(marker) != std::string_view::npos) {
            action = std::move(m_action);
            m_action = nullptr;
            break;
          }
        }
      }
      if (action) {
        action();
        m_fired = true;
      }
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  std::function<int()> m_upstream;
  LoopbackListener m_listener;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_fired{false};
  std::mutex m_mutex;
  std::vector<std::string> m_markers;
  std::function<void()> m_action;
  std::vector<Pair> m_pairs;  // only the relay's thread touches them
  std::thread m_thread;
};

}  // namespace pelmo::test
