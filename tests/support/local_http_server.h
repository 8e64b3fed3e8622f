#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace pelmo::test {

/// Runs an httplib server (plain or TLS) on 127.0.0.1 and a free port on its own thread while
/// the object lives. Routes are added through `server()` before `Start`.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : m_server(std::move(server)) {}
  ~LocalHttpServer() {
    if (m_thread.joinable()) {
      m_server->stop();
      m_thread.join();
    }
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  [[nodiscard]] httplib::Server& server() { return *m_server; }

  /// Binds and starts serving; false when the server cannot run (bad certificate, no port).
  [[nodiscard]] bool Start() {
    if (!m_server->is_valid()) return false;
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is ignored until the server runs; wait for that so the destructor cannot hang.
    for (int i = 0; i < 1000 && !m_server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return m_server->is_running();
  }

  [[nodiscard]] int port() const { return m_port; }
  /// The base URL with the given scheme, ending with "/".
  [[nodiscard]] std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port) + "/";
  }

 private:
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace pelmo::test
