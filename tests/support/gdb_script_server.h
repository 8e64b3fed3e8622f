#pragma once

// A tiny GDB server on loopback whose answers a test writes: for what no emulator says (an "E01",
// silence, a wrong checksum, run-length encoded answers). It takes one connection at a time,
// acknowledges each packet with '+', and sends whatever the test's answer function
// returns for its payload (raw bytes: frames made with probe::GdbFrame, or anything else).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe/gdb_remote.h"
#include "tests/support/raw_http_server.h"

namespace pelmo::test {

class GdbScriptServer {
 public:
  /// The raw bytes sent for a request's payload; nullopt: say nothing.
  using Answer = std::function<std::optional<std::string>(const std::string& payload)>;

  explicit GdbScriptServer(Answer answer) : m_answer(std::move(answer)) {
    if (::pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { Loop(); });
  }
  ~GdbScriptServer() {
    m_stop = true;
    (void)!::write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }
  GdbScriptServer(const GdbScriptServer&) = delete;
  GdbScriptServer& operator=(const GdbScriptServer&) = delete;

  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(m_listener.port()); }
  /// Every payload received so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
  }

  /// A target of `memory` at address 0 that answers the requests a client needs, offering
  /// `packetSize` (hex in qSupported); anything else gets the empty "unknown" answer.
  static std::optional<std::string> Target(const std::string& payload, const std::vector<std::uint8_t>& memory,
                                           std::size_t packetSize) {
    char text[64];
    if (payload.starts_with("qSupported")) {
      std::snprintf(text, sizeof text, "PacketSize=%zx", packetSize);
      return probe::GdbFrame(text);
    }
    if (payload == "?") return probe::GdbFrame("S05");
    unsigned address = 0;
    unsigned length = 0;
    if (std::sscanf(payload.c_str(), "m%x,%x", &address, &length) == 2) {
      if (address + length > memory.size()) return probe::GdbFrame("E14");
      std::string hex;
      for (unsigned i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02x", memory[address + i]);
        hex += text;
      }
      return probe::GdbFrame(hex);
    }
    return probe::GdbFrame("");
  }

 private:
  void Loop() {
    while (!m_stop) {
      pollfd fds[] = {{m_wake[0], POLLIN, 0}, {m_listener.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Serve(client);
      ::close(client);
    }
  }

  void Serve(int client) {
    std::string in;
    char buffer[4096];
    while (!m_stop) {
      pollfd fds[] = {{m_wake[0], POLLIN, 0}, {client, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN)) return;
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
      for (;;) {
        // A '-' between packets asks for the last answer again: the answer function is asked again.
        const auto start = in.find('$');
        for (char c : in.substr(0, start == std::string::npos ? in.size() : start)) {
          if (c != '-') continue;
          const std::string again = m_answer(m_last).value_or("");
          if (::send(client, again.data(), again.size(), MSG_NOSIGNAL) < 0) return;
        }
        in.erase(0, start == std::string::npos ? in.size() : start);
        const auto hash = in.empty() ? std::string::npos : in.find('#');
        if (hash == std::string::npos || hash + 2 >= in.size()) break;
        const std::string payload = in.substr(1, hash - 1);
        in.erase(0, hash + 3);
        {
          const std::lock_guard lock(m_mutex);
          m_requests.push_back(payload);
        }
        m_last = payload;
        std::string out = "+";
        if (const std::optional<std::string> answer = m_answer(payload)) out += *answer;
        if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  Answer m_answer;
  LoopbackListener m_listener;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::string m_last;  // the last request's payload; only the server's thread touches it
  std::thread m_thread;
};

}  // namespace pelmo::test
