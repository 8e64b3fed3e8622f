// The dashboard's connections, read by the dashboard itself before the HTTP library sees them:
// the library reads a request with a time-out per read (a client sending a byte every few seconds
// holds a thread for ever), reads any body it is announced (a 1 GiB body lands in memory), queues
// connections for a fixed pool of threads and listens with a backlog of 5. Here the library only
// parses and answers a request that has arrived whole within the limits.
#include "line/guarded_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pelmo::line {
namespace {

using Clock = std::chrono::steady_clock;

// Thread that runs one connection, counted so that the queue's shutdown waits for all of them.
struct Running {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a header block ("Name: value\r\n" lines); nothing when absent.
std::optional<std::string> HeaderValue(std::string_view block, std::string_view name) {
  const std::string wanted = Lower(name);
  std::size_t at = block.find("\r\n");
  while (at != std::string_view::npos && at + 2 < block.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = block.find("\r\n", start);
    const std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == wanted) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    at = end;
  }
  return std::nullopt;
}

std::string PlainAnswer(int status, const char* reason) {
  const std::string body = std::to_string(status) + " " + reason + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// One job per accepted connection on a thread of its own, or, when every place is being
// answered, on the accepting thread itself, where it only writes 503 without waiting.
class GuardedServer::Queue : public httplib::TaskQueue {
 public:
  explicit Queue(GuardedServer& server) : m_server(server) {}
  void enqueue(std::function<void()> fn) override {
    if (!m_server.HasRoom()) {
      fn();
      return;
    }
    {
      std::lock_guard lock(m_running.mutex);
      ++m_running.count;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(m_running.mutex);
      if (--m_running.count == 0) m_running.none.notify_all();
    }).detach();
  }
  void shutdown() override {
    m_server.DropAll();
    std::unique_lock lock(m_running.mutex);
    m_running.none.wait(lock, [this] { return m_running.count == 0; });
  }

 private:
  GuardedServer& m_server;
  Running m_running;
};

// A connection as the library reads and writes it: the request the server read, replayed, and
// the answer written with a limit on how long the client may stall.
class GuardedServer::Connection : public httplib::Stream {
 public:
  Connection(int fd, SSL_CTX* tls, const ServerLimits& limits) : m_fd(fd), m_limits(limits) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (tls) {
      m_ssl = SSL_new(tls);
      if (m_ssl) SSL_set_fd(m_ssl, fd);
    }
  }
  ~Connection() override {
    if (m_ssl) {
      if (m_handshaken) SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Read { Whole, TimedOut, Closed, HeadersTooLarge, BodyTooLarge, LengthRequired, Malformed };

  /// Reads one whole request (after the TLS handshake) before the deadline.
  Read ReadRequest() {
    const auto deadline = Clock::now() + m_limits.requestDeadline;
    if (m_ssl) {
      if (!Handshake(deadline)) return Clock::now() >= deadline ? Read::TimedOut : Read::Closed;
    }
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = m_request.find("\r\n\r\n")) == std::string::npos) {
      if (m_request.size() > m_limits.headerMax) return Read::HeadersTooLarge;
      if (const auto r = Receive(deadline, m_limits.headerMax + 1 - m_request.size()); r != Read::Whole) return r;
    }
    if (headerEnd + 4 > m_limits.headerMax) return Read::HeadersTooLarge;
    const std::string_view head(m_request.data(), headerEnd + 2);
    if (HeaderValue(head, "Transfer-Encoding")) return Read::LengthRequired;
    std::size_t body = 0;
    if (const auto length = HeaderValue(head, "Content-Length")) {
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), body);
      if (ec == std::errc::result_out_of_range) return Read::BodyTooLarge;
      if (ec != std::errc() || end != length->data() + length->size()) return Read::Malformed;
      if (body > m_limits.bodyMax) return Read::BodyTooLarge;
    }
    const std::size_t whole = headerEnd + 4 + body;
    while (m_request.size() < whole) {
      if (const auto r = Receive(deadline, whole - m_request.size()); r != Read::Whole) return r;
    }
    m_request.resize(whole);  // a pipelined next request is not served: one request a connection
    return Read::Whole;
  }

  /// Writes a short answer of the server's own, then lets the client's remaining bytes drain
  /// for a moment so that it reads the answer rather than a reset.
  void Refuse(int status, const char* reason) {
    const std::string answer = PlainAnswer(status, reason);
    (void)write(answer.data(), answer.size());
    if (m_ssl) return;
    ::shutdown(m_fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    char sink[4096];
    for (std::size_t drained = 0; drained < 256 * 1024 && Wait(POLLIN, until);) {
      const ssize_t n = ::recv(m_fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }

  bool is_readable() const override { return m_readAt < m_request.size(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, m_request.size() - m_readAt);
    std::copy_n(m_request.data() + m_readAt, n, ptr);
    m_readAt += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const auto until = Clock::now() + m_limits.writeStall;
      if (m_ssl) {
        const int n = SSL_write(m_ssl, ptr + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)));
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        const int e = SSL_get_error(m_ssl, n);
        if ((e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) || !Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
          return -1;
        }
        continue;
      }
      const ssize_t n = ::send(m_fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !Wait(POLLOUT, until)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return m_fd; }

 private:
  bool Wait(short events, Clock::time_point until) const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= until) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{m_fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r > 0) return true;  // readable, writable, or hung up: the next call tells which
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool Handshake(Clock::time_point deadline) {
    if (!m_ssl) return false;
    for (;;) {
      const int r = SSL_accept(m_ssl);
      if (r == 1) return m_handshaken = true;
      const int e = SSL_get_error(m_ssl, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        ERR_clear_error();
        return false;
      }
    }
  }

  // Appends what the client has sent, at most `most` bytes, waiting until the deadline.
  Read Receive(Clock::time_point deadline, std::size_t most) {
    char chunk[4096];
    const std::size_t want = std::min(most, sizeof chunk);
    for (;;) {
      if (m_ssl) {
        const int n = SSL_read(m_ssl, chunk, static_cast<int>(want));
        if (n > 0) {
          m_request.append(chunk, static_cast<std::size_t>(n));
          return Read::Whole;
        }
        const int e = SSL_get_error(m_ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Read::Closed;
        if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return Clock::now() >= deadline ? Read::TimedOut : Read::Closed;
        continue;
      }
      const ssize_t n = ::recv(m_fd, chunk, want, 0);
      if (n > 0) {
        m_request.append(chunk, static_cast<std::size_t>(n));
        return Read::Whole;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Read::Closed;
      if (!Wait(POLLIN, deadline)) return Clock::now() >= deadline ? Read::TimedOut : Read::Closed;
    }
  }

  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  int m_fd;
  const ServerLimits& m_limits;
  SSL* m_ssl = nullptr;
  bool m_handshaken = false;
  std::string m_request;
  std::size_t m_readAt = 0;
};

GuardedServer::GuardedServer(ServerLimits limits, SSL_CTX* tls) : m_limits(limits), m_tls(tls) {
  set_payload_max_length(m_limits.bodyMax);
  new_task_queue = [this] { return new Queue(*this); };
}

GuardedServer::~GuardedServer() {
  if (m_tls) SSL_CTX_free(m_tls);
}

SSL_CTX* GuardedServer::TlsContext(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool GuardedServer::WidenBacklog() {
  const socket_t sock = svr_sock_;
  return sock != INVALID_SOCKET && ::listen(sock, m_limits.backlog) == 0;
}

int GuardedServer::Open() const {
  std::lock_guard lock(m_mutex);
  return m_open;
}

bool GuardedServer::HasRoom() const {
  std::lock_guard lock(m_mutex);
  return m_open < m_limits.connectionsMax ||
         std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.waiting && !e.dropped; });
}

void GuardedServer::DropAll() {
  std::lock_guard lock(m_mutex);
  for (auto& e : m_entries) {
    e.dropped = true;
    ::shutdown(e.fd, SHUT_RDWR);
  }
}

std::optional<GuardedServer::Entries::iterator> GuardedServer::Admit(int fd) {
  std::lock_guard lock(m_mutex);
  if (m_open >= m_limits.connectionsMax) {
    // The entries are in the order they came: the first waiting one is the oldest.
    const auto oldest = std::find_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.waiting && !e.dropped; });
    if (oldest == m_entries.end()) return std::nullopt;
    oldest->dropped = true;
    oldest->counted = false;  // its place is the newcomer's from now
    --m_open;
    ::shutdown(oldest->fd, SHUT_RDWR);
  }
  ++m_open;
  return m_entries.insert(m_entries.end(), Entry{fd});
}

void GuardedServer::Answered(Entries::iterator it) {
  std::lock_guard lock(m_mutex);
  it->waiting = false;
}

void GuardedServer::Release(Entries::iterator it) {
  std::lock_guard lock(m_mutex);
  if (it->counted) --m_open;
  m_entries.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto place = Admit(sock);
  if (!place) {
    // Every place is being answered: a word without waiting (this is the accepting thread).
    if (!m_tls) {
      const std::string answer = PlainAnswer(503, "Service Unavailable");
      (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(sock);
    return true;
  }
  {
    Connection c(sock, m_tls, m_limits);
    switch (c.ReadRequest()) {
      case Connection::Read::Whole: {
        Answered(*place);
        bool closed = false;
        (void)process_request(c, true, closed, [](httplib::Request&) {});
        break;
      }
      case Connection::Read::TimedOut: c.Refuse(408, "Request Timeout"); break;
      case Connection::Read::HeadersTooLarge: c.Refuse(431, "Request Header Fields Too Large"); break;
      case Connection::Read::BodyTooLarge: c.Refuse(413, "Payload Too Large"); break;
      case Connection::Read::LengthRequired: c.Refuse(411, "Length Required"); break;
      case Connection::Read::Malformed: c.Refuse(400, "Bad Request"); break;
      case Connection::Read::Closed: break;
    }
  }
  Release(*place);
  ::close(sock);
  return true;
}

}  // namespace pelmo::line
