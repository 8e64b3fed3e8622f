#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pelmo::soak {

/// How the proxy answers the next encoded-ID request.
enum class ServerFault {
  None,       ///< forwarded, answered as the server answers
  Silence,    ///< the request is read and never answered; the connection stays open
  Garbage,    ///< status 200 with random bytes, not an ID
  ErrorPage,  ///< status 200 with an HTML error page, as a broken PHP script gives
  Status500,  ///< status 500 with an HTML body
  Refusal,    ///< status 200 with a refusal code
  Hangup,     ///< the connection is closed without a reply
  Slow,       ///< forwarded, the answer held back a while (within the station's limit)
  /// forwarded (the server issues the ID), then the connection closed without the answer; the
  /// hook runs once the server has answered
  AnswerLost,
};

/// A fixed word for a server fault ("silence", "garbage" ...).
[[nodiscard]] const char* ServerFaultName(ServerFault fault);

/// A loopback HTTP proxy in front of the trial server: forwards every request as it is, except
/// the next encoded-ID request after Arm(), which it answers badly as told. One connection at a
/// time, one request per connection, on a thread of its own.
class HostileProxy {
 public:
  /// Listens on a free loopback port and forwards to 127.0.0.1:upstreamPort.
  explicit HostileProxy(int upstreamPort);
  ~HostileProxy();
  HostileProxy(const HostileProxy&) = delete;
  HostileProxy& operator=(const HostileProxy&) = delete;

  /// False when the listening socket or the thread could not be set up.
  [[nodiscard]] bool ok() const { return m_listen >= 0 && m_thread.joinable(); }
  /// The station's server.base_url for the proxy, ending with "/".
  [[nodiscard]] std::string baseUrl() const;

  /// The next encoded-ID request gets `fault`; `beforeAnswer` (may be empty) runs when that
  /// request has arrived, before any answer leaves: the chip has been read by then, nothing
  /// flashed yet.
  void Arm(ServerFault fault, std::function<void()> beforeAnswer, std::uint64_t randomSeed);
  /// Forgets an armed fault that no request took.
  void Disarm();
  /// Encoded-ID requests seen since the last call.
  [[nodiscard]] int TakeIdRequestCount();
  /// The form of the last encoded-ID request (`sessionid=...&mac=...&serial=...`).
  [[nodiscard]] std::string LastIdRequestForm() const;
  /// Waits (bounded) until no connection is being served; false when one still is.
  [[nodiscard]] bool WaitIdle(int limitMs) const;

 private:
  void Serve();
  void Handle(int client);

  int m_upstreamPort = 0;
  int m_listen = -1;
  int m_port = 0;
  int m_stop[2] = {-1, -1};
  mutable std::mutex m_mutex;
  ServerFault m_fault = ServerFault::None;
  std::function<void()> m_beforeAnswer;
  std::uint64_t m_randomSeed = 0;
  std::string m_lastIdForm;
  std::atomic<int> m_idRequests{0};
  std::atomic<bool> m_busy{false};
  std::thread m_thread;
};

}  // namespace pelmo::soak
