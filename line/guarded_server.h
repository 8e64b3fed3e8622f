#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

typedef struct ssl_ctx_st SSL_CTX;

namespace pelmo::line {

/// What one client may take of the dashboard.
struct ServerLimits {
  int backlog = 128;                                ///< connections the kernel queues before they are accepted
  std::chrono::milliseconds requestDeadline{10000}; ///< TLS handshake, request line, headers and body, all in
  std::size_t headerMax = 16 * 1024;                ///< request line and headers, in bytes
  std::size_t bodyMax = 64 * 1024;                  ///< a larger Content-Length is refused unread
  int connectionsMax = 256;                         ///< open at once; beyond, 503
  std::chrono::milliseconds writeStall{10000};      ///< a client that takes no byte of the answer this long is dropped
};

/// An HTTP(S) server that a busy network cannot stop: every connection has its own thread up to
/// `connectionsMax`; a request must arrive whole (headers within `headerMax`, a body of at most
/// `bodyMax`) before `requestDeadline`, or the connection is answered (408, 413, 431) and closed
/// before anything else reads it. At the limit, a new connection takes the place of the oldest
/// one that has not sent its request yet; only when every connection is being answered does the
/// newcomer get 503. Each connection serves one request.
class GuardedServer : public httplib::Server {
 public:
  /// `tls`: serve HTTPS with this context (taken over), or plain HTTP with nullptr.
  GuardedServer(ServerLimits limits, SSL_CTX* tls);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  /// After bind_to_port: sets the listen backlog to `backlog` (the library's is fixed at 5).
  [[nodiscard]] bool WidenBacklog();
  /// Connections open now (accepted, not yet closed).
  [[nodiscard]] int Open() const;
  /// Closes every open connection; called by the queue's shutdown so that stop never waits for
  /// a slow client's deadline.
  void DropAll();

  /// Makes a TLS context from a PEM certificate (chain) and its key; nullptr when they do not fit.
  [[nodiscard]] static SSL_CTX* TlsContext(const std::string& certFile, const std::string& keyFile);

 private:
  struct Entry {
    int fd = -1;
    bool waiting = true;  ///< has not sent its whole request yet
    bool dropped = false;  ///< shut down by the server; its thread only closes it
    bool counted = true;   ///< holds one of the places
  };
  using Entries = std::list<Entry>;
  class Queue;
  class Connection;

  bool process_and_close_socket(socket_t sock) override;
  /// A new connection can have a place: one is free or held by a connection still waiting.
  [[nodiscard]] bool HasRoom() const;
  /// Takes a place for a new connection, making room by dropping the oldest waiting one; nothing
  /// when every place is being answered.
  std::optional<Entries::iterator> Admit(int fd);
  void Release(Entries::iterator it);
  void Answered(Entries::iterator it);

  ServerLimits m_limits;
  SSL_CTX* m_tls = nullptr;
  mutable std::mutex m_mutex;
  Entries m_entries;
  int m_open = 0;
};

}  // namespace pelmo::line
