#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::probe {

/// How an exchange with a GDB server went wrong.
enum class GdbFailure {
  None,
  Unreachable,  ///< no connection: refused, no such host, a device that cannot be opened
  Silent,       ///< no whole answer within the exchange's deadline
  Closed,       ///< the server closed the connection
  Garbled,      ///< answers that do not follow the protocol, or keep failing their checksum
  ErrorReply,   ///< the server answered "E NN" (`code`)
  Unsupported,  ///< the server answered with an empty packet: it does not know the request
};

/// The end of one step with a GDB server; `reason` is a sentence for people, without the server.
struct GdbResult {
  GdbFailure failure = GdbFailure::None;
  std::string reason;
  int code = 0;  ///< the NN of an "E NN" answer
  [[nodiscard]] bool ok() const { return failure == GdbFailure::None; }
};

/// The frame of one packet: "$" + payload with '$', '#', '}' and '*' escaped + "#" + checksum.
[[nodiscard]] std::string GdbFrame(std::string_view payload);

/// The payload of a received packet body (between '$' and '#'): escapes undone and run-lengths
/// expanded; empty when the body is malformed (a run with nothing before it, a dangling escape).
[[nodiscard]] std::optional<std::string> GdbDecode(std::string_view body);

/// The station's own client of the GDB remote serial protocol over TCP ("HOST:PORT") or a serial
/// device ("/dev/ttyACM0"): connects, halts the target and reads its memory. Every exchange
/// (request, acknowledgement, answer) has one deadline. Never resumes the target: closing the
/// connection leaves it halted.
class GdbRemote {
 public:
  /// A client whose every exchange ends within `deadline`.
  explicit GdbRemote(std::chrono::milliseconds deadline);
  ~GdbRemote();
  GdbRemote(const GdbRemote&) = delete;
  GdbRemote& operator=(const GdbRemote&) = delete;

  /// Connects and learns the server's packet size (qSupported); stops acknowledging packets when
  /// the server offers it (QStartNoAckMode).
  [[nodiscard]] GdbResult Connect(const std::string& server);
  /// Brings the target to a halt: asks why it stopped, and interrupts it when it is running. A
  /// server without a target (a probe that scans on request) is asked to scan and attach first.
  [[nodiscard]] GdbResult Halt();
  /// Reads `into.size()` bytes from `address` in as few "m" requests as the packet size allows.
  [[nodiscard]] GdbResult ReadMemory(std::uint32_t address, std::span<std::uint8_t> into);
  /// A monitor command of the server ("qRcmd"); `output` gets its console output, hex-encoded.
  [[nodiscard]] GdbResult Monitor(std::string_view command, std::string& output);
  /// One request and its answer's payload.
  [[nodiscard]] GdbResult Exchange(std::string_view request, std::string& answer);

  /// The largest packet the server takes (qSupported's PacketSize; 400 bytes when it says none).
  [[nodiscard]] std::size_t packetSize() const { return m_packetSize; }
  /// The bytes of memory one "m" request asks for.
  [[nodiscard]] std::size_t readChunk() const;

 private:
  using Clock = std::chrono::steady_clock;
  GdbResult Send(std::string_view payload, Clock::time_point deadline);
  GdbResult Receive(std::string& payload, Clock::time_point deadline);
  GdbResult Fill(Clock::time_point deadline);
  GdbResult WriteAll(std::string_view bytes, Clock::time_point deadline);
  [[nodiscard]] std::string WaitedText() const;

  std::chrono::milliseconds m_deadline;
  int m_fd = -1;
  bool m_acks = true;
  std::size_t m_packetSize = 400;
  std::string m_in;          // bytes received and not yet taken
  std::vector<char> m_chunk;  // what one read() fills
};

}  // namespace pelmo::probe
