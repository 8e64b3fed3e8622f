/*
 * Speaks the client side of the GDB remote serial protocol over one non-blocking descriptor, a TCP
 * socket or a serial device. Connect has to come first: it opens the descriptor and settles the
 * packet size and acknowledgement mode. Halt and ReadMemory then build on Exchange, which pairs
 * one Send with one Receive under a shared deadline. Send frames and writes a request, while
 * Receive cuts verified packets out of m_in, the buffer that Fill appends to. Bytes beyond the
 * current packet stay in m_in for the next call, so calls on one object must not overlap.
 */
#include "probe/gdb_remote.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/trace.h"

namespace pelmo::probe {
namespace {

// A packet that fails its checksum is asked for again this often before the link counts as garbled.
constexpr int kResends = 3;
// What a packet costs beyond its payload: '$', '#' and two checksum digits.
constexpr std::size_t kFrameBytes = 4;
// The smallest reads worth the round trip, and the most one "m" asks (a server may offer more
// than it can hold in one answer).
constexpr std::size_t kMinReadChunk = 16;
constexpr std::size_t kMaxReadChunk = 16384;

// Gives -1 for anything but a hex digit; callers test for it before combining two digits, or a
// stray character would turn into a plausible byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte sum modulo 256, taken over the body as sent, so escapes count in their escaped form.
// "OK" gives 0x4F + 0x4B = 0x9A.
std::uint8_t Checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum);
}

GdbResult Failed(GdbFailure failure, std::string reason, int code = 0) { return {failure, std::move(reason), code}; }

// An expired deadline gives 0 and not a negative number: poll() takes a negative timeout as "wait
// forever", while 0 makes it check once and return.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// "HOST:PORT", "[v6]:PORT": the host and the port, or empty when the text is neither.
bool SplitHostPort(const std::string& server, std::string& host, std::string& port) {
  // The last colon splits off the port, so the colons of a v6 address stay with the host:
  // "[::1]:3333" ends as "::1" and "3333".
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) return false;
  host = server.substr(0, colon);
  port = server.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A non-blocking connection to one address, within the deadline; the socket or -1 and why.
int ConnectTo(const addrinfo& a, std::chrono::steady_clock::time_point deadline, std::string& why) {
  // The caller owns the returned descriptor; failures after this point close it here. Non-blocking
  // mode lets connect() return at once, so that poll() can enforce the deadline.
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = errno == ECONNREFUSED ? "connection refused" : std::strerror(errno);
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) {
      why = "no connection before the deadline";
      ::close(fd);
      return -1;
    }
    // Writable means only that the attempt has ended. SO_ERROR holds its outcome, and 0 there is a
    // connection.
    int error = 0;
    socklen_t size = sizeof error;
    (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      why = error == ECONNREFUSED ? "connection refused" : std::strerror(error);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// A serial device in raw mode (a probe that speaks the protocol itself over USB CDC).
int OpenDevice(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  termios tio{};
  // Without raw mode the terminal layer could echo, translate or hold back protocol bytes. A path
  // that is not a terminal is used as it is.
  if (::isatty(fd) && ::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    (void)::tcsetattr(fd, TCSANOW, &tio);
  }
  return fd;
}

}  // namespace

// Escaping comes before the checksum, because the receiver sums the bytes it sees on the wire.
// "m0,4" has nothing to escape and becomes "$m0,4#fd"; a '#' in a payload goes out as '}' and
// 0x03, so it cannot end the packet early.
std::string GdbFrame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  char sum[3];
  std::snprintf(sum, sizeof sum, "%02x", Checksum(body));
  return "$" + body + "#" + sum;
}

std::optional<std::string> GdbDecode(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '}') {
      if (++i == body.size()) return std::nullopt;
      out += static_cast<char>(body[i] ^ 0x20);
    } else if (c == '*') {
      // The character before repeats (count - 29) more times; counts below ' ' are not sent.
      if (out.empty() || ++i == body.size()) return std::nullopt;
      // The count is sent as a printable character: in "0* " the space is 32, so 32 - 29 = 3 more
      // zeros follow the first and the result is "0000".
      const int count = static_cast<unsigned char>(body[i]) - 29;
      if (count < 3) return std::nullopt;
      out.append(static_cast<std::size_t>(count), out.back());
    } else {
      out += c;
    }
  }
  return out;
}

GdbRemote::GdbRemote(std::chrono::milliseconds deadline) : m_deadline(deadline) {}

GdbRemote::~GdbRemote() {
  // No detach: "D" would let the target run on, and the station leaves it as it found it, halted.
  if (m_fd >= 0) ::close(m_fd);
}

std::string GdbRemote::WaitedText() const { return "no answer within " + std::to_string(m_deadline.count()) + " ms"; }

std::size_t GdbRemote::readChunk() const {
  // Memory comes back as two hex digits per byte, so half of what the frame leaves is usable: the
  // default 400 gives (400 - 4) / 2 = 198 bytes.
  const std::size_t room = m_packetSize > kFrameBytes ? (m_packetSize - kFrameBytes) / 2 : 0;
  return std::clamp(room, kMinReadChunk, kMaxReadChunk);
}

GdbResult GdbRemote::Connect(const std::string& server) {
  const auto deadline = Clock::now() + m_deadline;
  std::string why;
  // A leading '/' selects a device path; anything else has to parse as host and port.
  if (!server.empty() && server.front() == '/') {
    m_fd = OpenDevice(server, why);
  } else {
    std::string host;
    std::string port;
    if (!SplitHostPort(server, host, port)) return Failed(GdbFailure::Unreachable, "not HOST:PORT or a device path");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return Failed(GdbFailure::Unreachable, ::gai_strerror(rc));
    }
    // Addresses are tried in resolver order until one connects, all under the same deadline; `why`
    // keeps the reason of the last failure.
    for (const addrinfo* a = found; a && m_fd < 0; a = a->ai_next) m_fd = ConnectTo(*a, deadline, why);
    ::freeaddrinfo(found);
  }
  if (m_fd < 0) return Failed(GdbFailure::Unreachable, why);
  const int one = 1;
  // Requests are small and each waits for its answer: no delay for coalescing (fails harmlessly on a device).
  (void)::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string features;
  if (GdbResult r = Exchange("qSupported:swbreak+;hwbreak+", features); !r.ok()) return r;
  bool noAck = false;
  // Walks the ';'-separated list. At the last item `end` is the size, so `at` moves past it and
  // the loop stops. "PacketSize=3fff" is hexadecimal and sets 16383.
  for (std::size_t at = 0; at <= features.size();) {
    const auto end = std::min(features.find(';', at), features.size());
    const std::string_view feature(features.data() + at, end - at);
    if (feature.starts_with("PacketSize=")) {
      const std::size_t size = std::strtoul(std::string(feature.substr(11)).c_str(), nullptr, 16);
      // A value that does not parse comes out as 0 and is dropped here like any other below 64,
      // which keeps the default size.
      if (size >= 64) m_packetSize = size;
    } else if (feature == "QStartNoAckMode+") {
      noAck = true;
    }
    at = end + 1;
  }
  if (noAck) {
    std::string answer;
    // This exchange still runs with acknowledgements, its "OK" included; m_acks may change only
    // after that answer has been taken, or the two sides would disagree about the '+'.
    if (GdbResult r = Exchange("QStartNoAckMode", answer); !r.ok()) return r;
    if (answer == "OK") m_acks = false;
  }
  platform::Trace(platform::TraceFormat("gdb server %s: packet size %zu, acks %s\n", server.c_str(), m_packetSize,
                                        m_acks ? "on" : "off"));
  return {};
}

GdbResult GdbRemote::Halt() {
  std::string answer;
  if (GdbResult r = Exchange("?", answer); !r.ok()) return r;
  // Stop replies begin with 'S' or 'T'; 'W' and 'X' report a process that is gone, which here
  // means no target. Any other answer is treated as a running target.
  const auto stopped = [](const std::string& a) { return !a.empty() && (a.front() == 'S' || a.front() == 'T'); };
  if (stopped(answer)) return {};
  if (!answer.empty() && (answer.front() == 'W' || answer.front() == 'X')) {
    // A probe that is its own server finds its target only when asked (a Black Magic Probe):
    // scan the debug port and attach to the first target found.
    const std::string none = "the server has no target attached (" + answer + ")";
    std::string output;
    // The scan's console text is not looked at: whether a target was found shows in the answer to
    // the attach, which has to be a stop reply.
    if (GdbResult r = Monitor("swdp_scan", output); !r.ok()) return Failed(GdbFailure::Garbled, none + " and cannot scan for one");
    if (GdbResult r = Exchange("vAttach;1", answer); !r.ok()) return Failed(GdbFailure::Garbled, none + " and none attaches");
    if (stopped(answer)) return {};
    return Failed(GdbFailure::Garbled, none + " and none attaches");
  }
  // Running: the interrupt byte, then the stop it causes.
  const auto deadline = Clock::now() + m_deadline;
  // The interrupt is a bare byte outside any frame and gets no acknowledgement, so it goes through
  // WriteAll and not Send.
  if (GdbResult r = WriteAll("\x03", deadline); !r.ok()) return r;
  if (GdbResult r = Receive(answer, deadline); !r.ok()) return r;
  if (!stopped(answer)) return Failed(GdbFailure::Garbled, "the target did not halt (" + answer + ")");
  return {};
}

GdbResult GdbRemote::Monitor(std::string_view command, std::string& output) {
  std::string request = "qRcmd,";
  for (const char c : command) request += platform::TraceFormat("%02x", static_cast<unsigned char>(c));
  // Exchange expects a single answer, so this runs Send and Receive itself. The one deadline
  // covers the console packets and the final answer together.
  const auto deadline = Clock::now() + m_deadline;
  if (GdbResult r = Send(request, deadline); !r.ok()) return r;
  // Console output comes as "O" packets before the command's own answer.
  for (std::string answer;;) {
    if (GdbResult r = Receive(answer, deadline); !r.ok()) return r;
    // Console text is 'O' followed by hex digits; 'K' is not one, so "OK" cannot be mistaken for
    // output. The text is appended, still in hex, to what `output` already holds.
    if (answer.size() > 1 && answer.front() == 'O' && answer != "OK") {
      output += answer.substr(1);
      continue;
    }
    if (answer == "OK") return {};
    if (answer.empty()) return Failed(GdbFailure::Unsupported, "the server has no monitor commands");
    return Failed(GdbFailure::ErrorReply, "the server answered " + answer + " to \"monitor " + std::string(command) + "\"");
  }
}

GdbResult GdbRemote::ReadMemory(std::uint32_t address, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  std::string answer;
  char request[32];
  while (done < into.size()) {
    // With 198-byte chunks, 500 bytes from 0x1000 go out as "m1000,c6", "m10c6,c6" and "m118c,68",
    // provided each answer is full. After a failure, `into` keeps the bytes stored so far.
    const std::size_t ask = std::min(readChunk(), into.size() - done);
    const auto at = static_cast<std::uint32_t>(address + done);
    std::snprintf(request, sizeof request, "m%x,%zx", static_cast<unsigned>(at), ask);
    if (GdbResult r = Exchange(request, answer); !r.ok()) {
      r.reason += platform::TraceFormat(" (reading 0x%08X)", static_cast<unsigned>(at));
      return r;
    }
    // A server may answer fewer bytes than asked; none, or a half byte, is no answer.
    if (answer.size() % 2 != 0 || answer.size() / 2 > ask) {
      return Failed(GdbFailure::Garbled, platform::TraceFormat("a malformed answer reading 0x%08X", static_cast<unsigned>(at)));
    }
    for (std::size_t i = 0; i < answer.size(); i += 2) {
      const int high = HexDigit(answer[i]);
      const int low = HexDigit(answer[i + 1]);
      if (high < 0 || low < 0) {
        return Failed(GdbFailure::Garbled, platform::TraceFormat("a malformed answer reading 0x%08X", static_cast<unsigned>(at)));
      }
      into[done + i / 2] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // Advances by what arrived, so a short answer just moves the next request. Exchange has
    // already turned an empty answer into a failure, so each round gains at least one byte and the
    // loop ends.
    done += answer.size() / 2;
  }
  return {};
}

GdbResult GdbRemote::Exchange(std::string_view request, std::string& answer) {
  if (m_fd < 0) return Failed(GdbFailure::Closed, "not connected");
  const auto deadline = Clock::now() + m_deadline;
  if (GdbResult r = Send(request, deadline); !r.ok()) return r;
  if (GdbResult r = Receive(answer, deadline); !r.ok()) return r;
  if (answer.empty()) return Failed(GdbFailure::Unsupported, "the server does not know \"" + std::string(request.substr(0, 16)) + "\"");
  // An error is exactly three characters, while whole bytes of memory make an even count, so data
  // starting with 'E' is not taken for one. "E1F" gives code 31.
  if (answer.size() == 3 && answer.front() == 'E' && HexDigit(answer[1]) >= 0 && HexDigit(answer[2]) >= 0) {
    return Failed(GdbFailure::ErrorReply, "the server answered " + answer, HexDigit(answer[1]) * 16 + HexDigit(answer[2]));
  }
  return {};
}

GdbResult GdbRemote::Send(std::string_view payload, Clock::time_point deadline) {
  const std::string frame = GdbFrame(payload);
  // One first try plus kResends repeats, all within the caller's deadline. Without
  // acknowledgements a completed write is the whole job.
  for (int sent = 0; sent <= kResends; ++sent) {
    if (GdbResult r = WriteAll(frame, deadline); !r.ok()) return r;
    if (!m_acks) return {};
    // The acknowledgement; a packet that comes first means it was lost, and stays for Receive.
    for (;;) {
      while (!m_in.empty() && m_in.front() != '+' && m_in.front() != '-' && m_in.front() != '$') m_in.erase(0, 1);
      if (m_in.empty()) {
        if (GdbResult r = Fill(deadline); !r.ok()) return r;
        continue;
      }
      const char ack = m_in.front();
      if (ack == '$') return {};
      m_in.erase(0, 1);
      if (ack == '+') return {};
      break;  // '-': send it again
    }
  }
  return Failed(GdbFailure::Garbled, "the server kept refusing the request's checksum");
}

// Parses what m_in already holds before reading more, since one read may have brought several
// packets. `payload` is written only on success.
GdbResult GdbRemote::Receive(std::string& payload, Clock::time_point deadline) {
  for (int bad = 0;;) {
    const auto start = m_in.find('$');
    if (start == std::string::npos) {
      m_in.clear();  // acknowledgements and noise between packets
    } else {
      m_in.erase(0, start);
      const auto hash = m_in.find('#');
      // Both checksum digits must have arrived, otherwise more is read and the scan starts over.
      // For "$OK#9a" the hash is at 3 and the size is 6, so the packet is complete.
      if (hash != std::string::npos && hash + 2 < m_in.size()) {
        const std::string_view body(m_in.data() + 1, hash - 1);
        const int high = HexDigit(m_in[hash + 1]);
        const int low = HexDigit(m_in[hash + 2]);
        const bool intact = high >= 0 && low >= 0 && Checksum(body) == high * 16 + low;
        std::optional<std::string> decoded = intact ? GdbDecode(body) : std::nullopt;
        // Drops just this packet and keeps what follows it. `body` points into m_in, so decoding
        // has to come first.
        m_in.erase(0, hash + 3);
        if (decoded) {
          if (m_acks) {
            if (GdbResult r = WriteAll("+", deadline); !r.ok()) return r;
          }
          payload = std::move(*decoded);
          return {};
        }
        // A body that does not decode counts like a bad checksum. With acknowledgements the fourth
        // bad packet gives up; without them no resend can be requested, so the first one does.
        if (++bad > kResends || !m_acks) return Failed(GdbFailure::Garbled, "answers that fail their checksum");
        if (GdbResult r = WriteAll("-", deadline); !r.ok()) return r;
        continue;
      }
    }
    if (GdbResult r = Fill(deadline); !r.ok()) return r;
  }
}

GdbResult GdbRemote::Fill(Clock::time_point deadline) {
  // Whole answers at a time: room for the largest packet the server sends, not a byte per call.
  std::vector<char>& chunk = m_chunk;
  // The buffer is a member, so its storage is reused between calls.
  chunk.resize(std::max<std::size_t>(m_packetSize * 2, 16384));
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, MsLeft(deadline));
    // A signal is no timeout: poll again with the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Failed(GdbFailure::Silent, WaitedText());
    const ssize_t n = ::read(m_fd, chunk.data(), chunk.size());
    if (n > 0) {
      m_in.append(chunk.data(), static_cast<std::size_t>(n));
      return {};
    }
    // Readiness can prove false on a non-blocking descriptor, so waiting resumes under the same
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return Failed(GdbFailure::Closed, n == 0 ? "the server closed the connection" : std::strerror(errno));
  }
}

GdbResult GdbRemote::WriteAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // write() serves a socket and a serial device alike; SIGPIPE is blocked per call for sockets.
    ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(m_fd, bytes.data(), bytes.size());
    if (n > 0) {
      // A write may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{m_fd, POLLOUT, 0};
      if (::poll(&p, 1, MsLeft(deadline)) <= 0) return Failed(GdbFailure::Silent, WaitedText());
      continue;
    }
    return Failed(GdbFailure::Closed, n == 0 || errno == EPIPE || errno == ECONNRESET ? "the server closed the connection"
                                                                                     : std::strerror(errno));
  }
  return {};
}

}  // namespace pelmo::probe
