/*
 * Stands between the station and its server on the loopback interface, passing requests on and
 * spoiling the answer to an encoded-ID request when told to. One thread accepts and handles
 * connections one after another. Arm leaves a fault, a hook and a seed under the mutex; the next
 * encoded-ID request takes the fault and the hook, so each arming acts once. The stop pipe is
 * watched by the accept loop and by the waits for incoming bytes, which lets the destructor end
 * the thread before it closes the descriptors.
 */
#include "tools/soak/hostile_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

namespace pelmo::soak {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the whole request target, so a target with a query string added does not match and
// is simply forwarded.
constexpr const char* kEncodeIdPath = "/webq57_encodeid.php";
// No exchange of the proxy may outlast this: a peer that goes quiet is dropped.
constexpr int kPeerLimitMs = 10000;

// Waits until `fd` is readable (or hung up) or the stop pipe fires; false on stop or time-out.
bool WaitReadable(int fd, int stopFd, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll does not lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe wins even when the descriptor is readable as well.
    if (r <= 0 || (p[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as an error here instead of raising
    // SIGPIPE, which would end the process by default. A send may take only part of the bytes,
    // hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The value of a header (case-insensitive name) in a message's head; empty when missing.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the name to the start of a line, so "X-Content-Length:" is not
  // taken for "Content-Length:". Lowering works byte by byte, so positions found in the lowered
  // copy also hold in the head.
  std::string key = "\r\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find(key);
  if (at == std::string::npos) return {};
  auto begin = at + key.size();
  while (begin < head.size() && head[begin] == ' ') ++begin;
  const auto end = head.find("\r\n", begin);
  return head.substr(begin, end - begin);
}

// One HTTP message: the head and as many body bytes as Content-Length says, or everything up
// to the peer's close when `untilClose` and no length is given. Empty on a broken message.
std::string ReadMessage(int fd, int stopFd, bool untilClose) {
  // One deadline covers the whole message, so a peer that trickles bytes cannot stretch it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPeerLimitMs);
  std::string in;
  std::size_t need = std::string::npos;
  bool toClose = false;
  char buf[8192];
  while (need == std::string::npos || in.size() < need) {
    if (!WaitReadable(fd, stopFd, deadline)) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close is the normal end only in toClose mode; otherwise the message was cut short and
    // counts as broken.
    if (n <= 0) return toClose ? in : std::string();
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (need == std::string::npos && !toClose && end != std::string::npos) {
      // Keeps the line break that ends the last header, since HeaderValue looks for it.
      const std::string length = HeaderValue(in.substr(0, end + 2), "content-length");
      if (!length.empty()) {
        // The blank line takes 4 bytes: with end at 100 and a length of 20, the message is
        // complete at 124 bytes.
        need = end + 4 + std::stoul(length);
      } else if (untilClose) {
        toClose = true;
      } else {
        need = end + 4;
      }
    }
  }
  return in;
}

// The caller owns the returned descriptor and must close it; -1 means no connection.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Reply(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Bytes no ID is made of: random, control characters and broken UTF-8 included.
std::string GarbageBody(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Gives 5 to 64 bytes, and the same seed gives the same body again.
  std::string body(5 + random() % 60, '\0');
  for (char& c : body) c = static_cast<char>(random() & 0xFF);
  // The first character never is a hex digit, so the answer can never pass for an ID.
  body[0] = '\x01';
  return body;
}

}  // namespace

const char* ServerFaultName(ServerFault fault) {
  switch (fault) {
    case ServerFault::None: return "none";
    case ServerFault::Silence: return "silence";
    case ServerFault::Garbage: return "garbage";
    case ServerFault::ErrorPage: return "error-page";
    case ServerFault::Status500: return "status-500";
    case ServerFault::Refusal: return "refusal";
    case ServerFault::Hangup: return "hangup";
    case ServerFault::Slow: return "slow";
    case ServerFault::AnswerLost: return "answer-lost";
  }
  return "?";
}

HostileProxy::HostileProxy(int upstreamPort) : m_upstreamPort(upstreamPort) {
  if (::pipe2(m_stop, O_CLOEXEC) != 0) return;
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(m_listen);
    m_listen = -1;
    return;
  }
  m_port = ntohs(addr.sin_port);
  // Started last, when the listener is ready; the thread reads m_listen and m_stop without a lock
  // because they do not change until it is joined.
  m_thread = std::thread([this] { Serve(); });
}

HostileProxy::~HostileProxy() {
  // Nobody reads this byte, so the pipe stays readable and later waits see the stop too. The join
  // must come before the closes, or the thread could poll a closed descriptor number.
  if (m_stop[1] >= 0) (void)!::write(m_stop[1], "x", 1);
  if (m_thread.joinable()) m_thread.join();
  for (const int fd : {m_listen, m_stop[0], m_stop[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string HostileProxy::baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

// Replaces whatever was armed and not yet used; the lock keeps fault, hook and seed together.
void HostileProxy::Arm(ServerFault fault, std::function<void()> beforeAnswer, std::uint64_t randomSeed) {
  std::lock_guard lock(m_mutex);
  m_fault = fault;
  m_beforeAnswer = std::move(beforeAnswer);
  m_randomSeed = randomSeed;
}

void HostileProxy::Disarm() { Arm(ServerFault::None, {}, 0); }

// Reads and zeroes in one step, so a request counted at the same moment is not lost.
int HostileProxy::TakeIdRequestCount() { return m_idRequests.exchange(0); }

std::string HostileProxy::LastIdRequestForm() const {
  std::lock_guard lock(m_mutex);
  return m_lastIdForm;
}

bool HostileProxy::WaitIdle(int limitMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (m_busy && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Looked at once more after the deadline, so work that ended just then still counts as idle.
  return !m_busy;
}

void HostileProxy::Serve() {
  for (;;) {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[1].revents & POLLIN) != 0) return;
    // Set before the accept, so the whole exchange counts as busy, including the hook and any
    // delay.
    m_busy = true;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      Handle(client);
      ::close(client);
    }
    m_busy = false;
  }
}

void HostileProxy::Handle(int client) {
  const std::string request = ReadMessage(client, m_stop[0], false);
  if (request.empty()) return;
  const auto sp1 = request.find(' ');
  const auto sp2 = request.find(' ', sp1 + 1);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the path is the 2 characters from
  // position 5.
  const std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);

  ServerFault fault = ServerFault::None;
  std::function<void()> beforeAnswer;
  std::uint64_t seed = 0;
  // Requests for other paths pass through and leave the armed fault waiting.
  if (path == kEncodeIdPath) {
    ++m_idRequests;
    std::lock_guard lock(m_mutex);
    fault = std::exchange(m_fault, ServerFault::None);
    // Moved out under the lock but called after its release, so the hook may itself call Arm
    // without a deadlock.
    beforeAnswer = std::exchange(m_beforeAnswer, {});
    seed = m_randomSeed;
    const auto body = request.find("\r\n\r\n");
    m_lastIdForm = body == std::string::npos ? std::string() : request.substr(body + 4);
  }
  // A lost answer is lost after the server issued it: the hook waits for that.
  if (beforeAnswer && fault != ServerFault::AnswerLost) beforeAnswer();

  // Opens a new upstream connection for each request and returns the reply unchanged. On failure
  // it is empty, WriteAll then sends nothing, and the client only sees the connection close.
  const auto forward = [&]() -> std::string {
    const int upstream = ConnectLoopback(m_upstreamPort);
    if (upstream < 0) return {};
    std::string reply;
    if (WriteAll(upstream, request)) reply = ReadMessage(upstream, m_stop[0], true);
    ::close(upstream);
    return reply;
  };

  switch (fault) {
    case ServerFault::None:
      (void)WriteAll(client, forward());
      return;
    case ServerFault::Slow: {
      const std::string reply = forward();
      // The upstream has already answered by now; only the delivery is late.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      (void)WriteAll(client, reply);
      return;
    }
    case ServerFault::Silence: {
      // Until the station gives up (its form limit) and closes, or the proxy's own limit.
      const auto deadline = Clock::now() + std::chrono::milliseconds(kPeerLimitMs);
      char buf[256];
      // Drops whatever the client still sends. The loop ends when the client closes, at the
      // deadline, or on a stop. As with the canned replies below, the upstream never sees this
      // request.
      while (WaitReadable(client, m_stop[0], deadline) && ::recv(client, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    case ServerFault::Garbage:
      (void)WriteAll(client, Reply("200 OK", "text/plain; charset=utf-8", GarbageBody(seed)));
      return;
    case ServerFault::ErrorPage:
      (void)WriteAll(client, Reply("200 OK", "text/html",
                                   "<br />\n<b>Fatal error</b>:  Uncaught PDOException: SQLSTATE[HY000] [2002] "
                                   "Connection refused in /var/www/webq57_encodeid.php:12\n"));
      return;
    case ServerFault::Status500:
      (void)WriteAll(client, Reply("500 Internal Server Error", "text/html",
                                   "<html><head><title>500 Internal Server Error</title></head><body>"
                                   "<h1>Internal Server Error</h1></body></html>\n"));
      return;
    case ServerFault::Refusal:
      (void)WriteAll(client, Reply("200 OK", "text/plain; charset=utf-8", "E13"));
      return;
    case ServerFault::Hangup:
      // Serve closes the client next, so it gets no byte of an answer.
      return;
    case ServerFault::AnswerLost:
      (void)forward();
      // Runs after forward has returned, so any reply the upstream gave has been read before the
      // hook acts.
      if (beforeAnswer) beforeAnswer();
      return;
  }
}

}  // namespace pelmo::soak
