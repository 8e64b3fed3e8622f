#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http_server.h"

namespace pelmo::test {

/// How a scripted server treats a request to one path.
struct ServerAct {
  enum class Kind {
    Reply,    ///< writes `bytes` (a whole raw reply) and closes
    Hold,     ///< writes `bytes`, then keeps the connection open and silent until the server ends
    Trickle,  ///< writes `bytes` one byte per `interval`, then closes
    Stream,   ///< writes `bytes` (headers), then `streamBytes` zero bytes, then closes
    Close,    ///< closes at once without a word
  };
  Kind kind = Kind::Reply;
  std::string bytes;
  std::chrono::milliseconds interval{1000};
  std::size_t streamBytes = 0;

  /// A 200 answer with the given body and a true Content-Length.
  static ServerAct Ok(const std::string& body, const std::string& type = "text/plain; charset=utf-8") {
    return {Kind::Reply, StatusBytes(200, "OK", body, type)};
  }
  /// Any status with a body and a true Content-Length.
  static ServerAct Status(int code, const std::string& text, const std::string& body,
                          const std::string& type = "text/html") {
    return {Kind::Reply, StatusBytes(code, text, body, type)};
  }
  static std::string StatusBytes(int code, const std::string& text, const std::string& body,
                                 const std::string& type) {
    return "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
};

/// A loopback HTTP server that treats each path as its script says, one thread per connection,
/// for the answers a real production server gives only on a bad day. Writes never raise SIGPIPE:
/// the station may hang up in the middle of a large answer. Paths without a script get a 404.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer() {
    if (::pipe2(m_stop, O_CLOEXEC) != 0) m_stop[0] = m_stop[1] = -1;
    m_thread = std::thread([this] { Run(); });
  }
  ~ScriptedHttpServer() {
    (void)!::write(m_stop[1], "x", 1);
    m_thread.join();
    std::list<std::thread> workers;
    {
      std::lock_guard lock(m_mutex);
      workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  /// Base URL, ending with "/".
  [[nodiscard]] std::string baseUrl() const { return m_listener.url("/"); }
  /// Sets the script of a path ("/x.php"); a path ending in "*" matches every path it begins.
  void On(const std::string& path, ServerAct act) {
    std::lock_guard lock(m_mutex);
    m_acts[path] = std::move(act);
  }
  /// Every request line received so far.
  [[nodiscard]] std::vector<std::string> requestLines() const {
    std::lock_guard lock(m_mutex);
    return m_requestLines;
  }

 private:
  // Waits for `fd` to be ready for `events` or for the stop pipe; false when stopping.
  bool WaitFor(int fd, short events, int timeoutMs = -1) const {
    pollfd p[2] = {{fd, events, 0}, {m_stop[0], POLLIN, 0}};
    return ::poll(p, 2, timeoutMs) > 0 && !(p[1].revents & POLLIN);
  }
  // Writes all bytes unless the peer hangs up or the server ends.
  bool Send(int fd, const char* data, std::size_t size) const {
    while (size > 0) {
      if (!WaitFor(fd, POLLOUT)) return false;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  ServerAct ActFor(const std::string& path) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_acts.find(path); it != m_acts.end()) return it->second;
    for (const auto& [pattern, act] : m_acts) {
      if (!pattern.empty() && pattern.back() == '*' && path.starts_with(pattern.substr(0, pattern.size() - 1))) {
        return act;
      }
    }
    return ServerAct::Status(404, "Not Found", "<html>no such page</html>");
  }

  void Serve(int client) {
    std::string request;
    char buf[4096];
    std::size_t need = std::string::npos;
    while ((need == std::string::npos || request.size() < need) && WaitFor(client, POLLIN, 5000)) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
        need = end + 4 + length;
      }
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(m_mutex);
      m_requestLines.push_back(line);
    }
    const ServerAct act = ActFor(path);
    switch (act.kind) {
      case ServerAct::Kind::Reply: Send(client, act.bytes.data(), act.bytes.size()); break;
      case ServerAct::Kind::Hold:
        if (Send(client, act.bytes.data(), act.bytes.size())) {
          while (WaitFor(client, POLLIN) && ::read(client, buf, sizeof buf) > 0) {
          }
        }
        break;
      case ServerAct::Kind::Trickle:
        for (const char c : act.bytes) {
          if (!Send(client, &c, 1)) break;
          if (WaitFor(m_stop[0], POLLIN, static_cast<int>(act.interval.count()))) break;
        }
        break;
      case ServerAct::Kind::Stream: {
        if (!Send(client, act.bytes.data(), act.bytes.size())) break;
        const std::string zeros(1 << 16, '\0');
        for (std::size_t sent = 0; sent < act.streamBytes;) {
          const std::size_t n = std::min(zeros.size(), act.streamBytes - sent);
          if (!Send(client, zeros.data(), n)) break;
          sent += n;
        }
        break;
      }
      case ServerAct::Kind::Close: break;
    }
    ::close(client);
  }

  void Run() {
    while (WaitFor(m_listener.fd(), POLLIN)) {
      const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(m_mutex);
      m_workers.emplace_back([this, client] { Serve(client); });
    }
  }

  LoopbackListener m_listener{128};
  int m_stop[2] = {-1, -1};
  mutable std::mutex m_mutex;
  std::map<std::string, ServerAct> m_acts;
  std::vector<std::string> m_requestLines;
  std::list<std::thread> m_workers;
  std::thread m_thread;
};

}  // namespace pelmo::test
