#pragma once

// A loopback TCP relay in front of a database server that can cut a connection at the worst
// moment: after the server answered a request holding a marker (so what it did is committed)
// and before the answer reaches the client. That is the network cut a failover looks like from
// a client whose last write did reach the old primary. It can also stop forwarding altogether
// while it still takes connections: a partition, where packets vanish and nothing is refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http_server.h"

namespace pelmo::test {

class CuttingProxy {
 public:
  /// Relays connections to 127.0.0.1:`serverPort`.
  explicit CuttingProxy(int serverPort) : m_serverPort(serverPort) {
    if (::pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { Loop(); });
  }
  ~CuttingProxy() {
    m_stop = true;
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "x", 1);
    m_thread.join();
    for (const Pair& p : m_pairs) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  [[nodiscard]] int port() const { return m_listener.port(); }

  /// The next request that holds `marker` is served, and its answer never reaches the client:
  /// the connection is cut instead. Once.
  void CutAfterAnswerTo(const std::string& marker) {
    const std::lock_guard lock(m_mutex);
    m_marker = marker;
  }
  /// How many connections were cut so far.
  [[nodiscard]] int cuts() const { return m_cuts; }
  /// From now on nothing is forwarded either way, on open connections and on new ones, which
  /// are still taken.
  void StopForwarding() { m_partitioned = true; }
  /// Connections taken since forwarding stopped.
  [[nodiscard]] int acceptedInPartition() const { return m_acceptedInPartition; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool cutNextAnswer = false;
  };

  int Dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_serverPort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Loop() {
    // Bounded: a test that forgets the proxy still ends it with the object.
    while (!m_stop) {
      std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener.fd(), POLLIN, 0}};
      if (m_partitioned) {
        // Connections are taken and held, and nothing they send goes anywhere.
        if (::poll(fds.data(), fds.size(), 1000) > 0 && (fds[1].revents & POLLIN)) {
          const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) {
            m_pairs.push_back({client, -1});
            ++m_acceptedInPartition;
          }
        }
        continue;
      }
      for (const Pair& p : m_pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      // A pair accepted below was not polled: it has no events yet.
      const std::size_t polled = m_pairs.size();
      if (fds[1].revents & POLLIN) {
        const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? Dial() : -1;
        if (server >= 0) m_pairs.push_back({client, server});
        else if (client >= 0) ::close(client);
      }
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < m_pairs.size(); ++i) {
        Pair& p = m_pairs[i];
        const short fromClient = i < polled ? fds[2 + 2 * i].revents : short{0};
        const short fromServer = i < polled ? fds[3 + 2 * i].revents : short{0};
        bool open = true;
        if (fromClient) open = Relay(p, p.client, p.server, true);
        if (open && fromServer) open = Relay(p, p.server, p.client, false);
        if (open) {
          kept.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      m_pairs = std::move(kept);
    }
  }

  // Moves what `from` has to `to`; false when the pair is to be closed.
  bool Relay(Pair& p, int from, int to, bool request) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    const std::string chunk(buffer, static_cast<std::size_t>(n));
    if (request) {
      const std::lock_guard lock(m_mutex);
      if (!m_marker.empty() && chunk.find(m_marker) != std::string::npos) {
        m_marker.clear();
        p.cutNextAnswer = true;
      }
    } else if (p.cutNextAnswer) {
      ++m_cuts;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }

  int m_serverPort;
  LoopbackListener m_listener;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_cuts{0};
  std::atomic<bool> m_partitioned{false};
  std::atomic<int> m_acceptedInPartition{0};
  std::mutex m_mutex;
  std::string m_marker;
  std::vector<Pair> m_pairs;  // only the relay's thread touches them
  std::thread m_thread;
};

}  // namespace pelmo::test
