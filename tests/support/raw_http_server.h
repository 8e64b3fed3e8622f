#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo::test {

/// A loopback listener on a free port, closed with the object.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(m_fd, backlog);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(m_fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] int fd() const { return m_fd; }
  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  /// True when a connection waits to be accepted.
  [[nodiscard]] bool HasPendingConnection() const {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

/// A non-blocking connect to 127.0.0.1:port; true when it completes within `waitMs`.
inline bool ConnectsWithin(int port, int waitMs, std::vector<int>& keep) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  keep.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, waitMs) > 0;
}

/// A listener whose accept queue is full and which never accepts: a connection attempt to it
/// gets no answer to its SYN, so the client's connect time-out decides.
class FullBacklogListener {
 public:
  FullBacklogListener() : m_listener(0) {
    for (int i = 0; i < 64 && ConnectsWithin(m_listener.port(), 200, m_clients); ++i) {
    }
  }
  ~FullBacklogListener() {
    for (const int fd : m_clients) ::close(fd);
  }
  [[nodiscard]] std::string url(const std::string& path = "/") const { return m_listener.url(path); }

 private:
  LoopbackListener m_listener;
  std::vector<int> m_clients;
};

/// A one-thread HTTP server that answers every connection with the same raw bytes and keeps
/// what each request sent, byte for byte. With `hold` it keeps the connection open after the
/// reply (a stalled server) until it is destroyed.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply, bool hold = false)
      : m_reply(std::move(reply)), m_hold(hold) {
    if (::pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~RawHttpServer() {
    (void)!::write(m_stop[1], "x", 1);
    m_thread.join();
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path = "/") const { return m_listener.url(path); }
  [[nodiscard]] int port() const { return m_listener.port(); }
  /// Every request received so far, as it came.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  // Waits for `fd` or the stop pipe; false when stopping.
  bool WaitFor(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  static std::size_t ExpectedSize(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    std::size_t body = 0;
    const auto at = request.find("Content-Length: ");
    if (at != std::string::npos && at < end) body = std::stoul(request.substr(at + 16));
    return end + 4 + body;
  }

  void Run() {
    while (WaitFor(m_listener.fd())) {
      const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buf[4096];
      while (request.size() < ExpectedSize(request) && WaitFor(client)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
      }
      (void)!::write(client, m_reply.data(), m_reply.size());
      if (m_hold) {
        while (WaitFor(client)) {
          if (::read(client, buf, sizeof buf) <= 0) break;
        }
      }
      ::close(client);
    }
  }

  LoopbackListener m_listener;
  std::string m_reply;
  bool m_hold = false;
  int m_stop[2] = {-1, -1};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

}  // namespace pelmo::test
