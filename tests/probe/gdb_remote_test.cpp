// The station's GDB remote protocol client against a scripted server: framing, run-lengths,
// checksums, the server's packet size, and every way a server can fail a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "probe/gdb_remote.h"
#include "probe/gdb_session.h"
#include "tests/support/gdb_script_server.h"

namespace pelmo::probe {
namespace {

using test::GdbScriptServer;
using namespace std::chrono_literals;

TEST(GdbPacket, DecodesEscapesAndRunLengths) {
  struct Case {
    const char* body;
    std::optional<std::string> payload;
  };
  // The byte after '}' is XORed with 0x20, so 0x03 gives '#' (0x23) and 0x04 gives '$' (0x24).
  // Right after '*' a '}' is a count and no escape, as the case with 96 more shows.
  const Case cases[] = {
      {"OK", "OK"},
      {"0* ", "0000"},            // ' ' is 32: three more
      {"ab*\"c", "abbbbbbc"},     // '"' is 34: five more
      {"}\x03}\x04", "#$"},       // escaped '#' and '$'
      {"f*}", "f" + std::string(96, 'f')},  // a count of '}' (125): 96 more
      {"*!", std::nullopt},       // a run with nothing before it
      {"a}", std::nullopt},       // a dangling escape
      {"a*\x1f", std::nullopt},   // a count below ' '
  };
  for (const Case& c : cases) EXPECT_EQ(GdbDecode(c.body), c.payload) << c.body;
}

TEST(GdbPacket, FramesEscapeWhatWouldEndThePacket) {
  // The checksum is the sum of the body's bytes modulo 256: here 509, less 256 is 253, or fd.
  EXPECT_EQ(GdbFrame("m81a20,8"), "$m81a20,8#fd");
  const std::string frame = GdbFrame("a$b#c}d*e");
  // The search starts behind the opening '$'. The first special character it meets must be the '#'
  // three places from the end, so none stands unescaped in the body.
  EXPECT_EQ(frame.find_first_of("$#*", 1), frame.size() - 3) << frame;
  // Four characters are framing, the '$' in front and '#' with two digits behind; what is left
  // must decode to the original text.
  EXPECT_EQ(GdbDecode(frame.substr(1, frame.size() - 4)), "a$b#c}d*e");
}

std::vector<std::uint8_t> Memory() {
  std::vector<std::uint8_t> memory(8192);
  // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each block, so byte 0 is 0 and byte
  // 256 is 1, and a chunk taken from the wrong block does not compare equal.
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return memory;
}

SessionRequest Reads(std::initializer_list<MemoryRead> reads) { return {reads, false, std::nullopt, {}}; }

TEST(GdbSession, ReadsInChunksOfTheServersPacketSize) {
  const std::vector<std::uint8_t> memory = Memory();
  GdbScriptServer server([&](const std::string& p) { return GdbScriptServer::Target(p, memory, 0x100); });
  // Each read gives the address, the bytes to read and the buffer size. The first asks for 8 bytes
  // in a buffer of 10, the second is too long for one packet.
  const ProbeSession session = RunGdbSession(server.address(), Reads({{0x20, 8, 10}, {0x100, 3000, 3000}}), 5s);
  ASSERT_EQ(session.status, ProbeStatus::Read) << session.driverError;
  // The two bytes beyond the read must stay zero.
  std::vector<std::uint8_t> chip(memory.begin() + 0x20, memory.begin() + 0x28);
  chip.resize(10, 0);
  EXPECT_EQ(session.buffers[0], chip);
  EXPECT_EQ(session.buffers[1], std::vector<std::uint8_t>(memory.begin() + 0x100, memory.begin() + 0x100 + 3000));

  // A packet of 256 bytes holds 126 bytes of memory as hex: 3000 bytes take 24 requests, no more.
  int reads = 0;
  for (const std::string& r : server.requests()) {
    unsigned address = 0;
    unsigned length = 0;
    // Requests that are not memory reads, such as those that open the session, do not match the
    // pattern and are left out of the count.
    if (std::sscanf(r.c_str(), "m%x,%x", &address, &length) != 2) continue;
    ++reads;
    EXPECT_LE(length, 126u) << r;
  }
  // One request for the 8 bytes, then 3000 / 126 rounded up. The 126 fits (256 - 4) / 2: four
  // characters of framing, two hex digits a byte.
  EXPECT_EQ(reads, 1 + 24);
}

// How a read is answered, and what the session makes of it.
struct ReadCase {
  const char* name;
  // The number counts the memory requests from 0, so a case can fail first and answer well later.
  // No value means the server stays silent.
  std::function<std::optional<std::string>(int call)> answer;  // for every "m" request
  ProbeStatus status;
  const char* said;  // in driverError; empty: the read gives `bytes`
  // The defaults suit a good read of 01020304, so those cases can stop after the empty text.
  int readResult = 0;
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
};

TEST(GdbSession, ReadFaultsAndOddAnswers) {
  const std::string good = "01020304";
  // In the run-length case "0* " stands for 0000 and "1* " for 1111, which makes the bytes 00 00
  // 11 11. Its checksum f5 is taken over the encoded characters. The sum for 01020304 is 8a, so
  // #00 is wrong there.
  const ReadCase cases[] = {
      {"plain", [&](int) { return GdbFrame(good); }, ProbeStatus::Read, ""},
      {"run-length encoded", [](int) { return std::string("$0* 1* #f5"); }, ProbeStatus::Read, "", 0,
       {0x00, 0x00, 0x11, 0x11}},
      {"bad checksum, then sent again", [&](int call) { return call == 0 ? "$" + good + "#00" : GdbFrame(good); },
       ProbeStatus::Read, ""},
      {"fewer bytes than asked, then the rest",
       [](int call) { return GdbFrame(call == 0 ? "010203" : "04"); }, ProbeStatus::Read, ""},
      {"E01", [](int) { return GdbFrame("E01"); }, ProbeStatus::ReadFailed, ": the server answered E01 (reading 0x00000000)",
       -1},
      {"silence", [](int) { return std::nullopt; }, ProbeStatus::ReadFailed, ": no answer within 300 ms", -1},
      {"bad checksum every time", [&](int) { return "$" + good + "#00"; }, ProbeStatus::ReadFailed,
       "answers that fail their checksum", -1},
      {"not hex", [](int) { return GdbFrame("zz"); }, ProbeStatus::ReadFailed, "a malformed answer", -1},
      {"empty: unknown request", [](int) { return GdbFrame(""); }, ProbeStatus::ReadFailed, "does not know", -1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted by the server's handler while this thread waits in the session, hence atomic. It is
    // declared before the server so that it outlives it.
    std::atomic<int> calls{0};
    GdbScriptServer server([&](const std::string& p) -> std::optional<std::string> {
      if (p.starts_with("m")) return c.answer(calls++);
      // The requests around the reads get ordinary answers, so that each case fails at the read
      // and not while the session opens.
      return GdbScriptServer::Target(p, {}, 0x1000);
    });
    // The short limit keeps the silent case quick, and it is the 300 ms its error text names.
    const ProbeSession session = RunGdbSession(server.address(), Reads({{0, 4, 4}}), 300ms);
    EXPECT_EQ(session.status, c.status);
    EXPECT_EQ(session.readResult, c.readResult);
    if (*c.said) {
      // Finding the address at position 0 means the error starts with it, so a reader can tell
      // which server failed.
      EXPECT_EQ(session.driverError.rfind(server.address(), 0), 0u) << session.driverError;
      EXPECT_NE(session.driverError.find(c.said), std::string::npos) << session.driverError;
    } else {
      EXPECT_EQ(session.buffers[0], c.bytes);
    }
  }
}

TEST(GdbSession, ServersThatCannotBeUsedLeaveTheProbeNotOpen) {
  // A port nothing listens on: the listener closed at once.
  const std::string refused = [] {
    test::LoopbackListener listener;
    return "127.0.0.1:" + std::to_string(listener.port());
  }();
  // This one accepts the connection and then says nothing, so it runs into the time limit where
  // the closed port is refused at once.
  GdbScriptServer silent([](const std::string&) { return std::nullopt; });
  GdbScriptServer noTarget([](const std::string& p) -> std::optional<std::string> {
    if (p == "?") return GdbFrame("W00");
    return GdbScriptServer::Target(p, {}, 0x1000);
  });
  struct Case {
    std::string server;
    std::string said;
  };
  const Case cases[] = {
      {refused, refused + ": connection refused"},
      {silent.address(), silent.address() + ": no answer within 300 ms"},
      {noTarget.address(), noTarget.address() + ": the server has no target attached (W00) and cannot scan for one"},
      {"no-port-here", "no-port-here: not HOST:PORT or a device path"},
      {"/nonexistent/ttyACM0", "/nonexistent/ttyACM0: No such file or directory"},
  };
  for (const Case& c : cases) {
    const ProbeSession session = RunGdbSession(c.server, ChipIdentityRequest(), 300ms);
    EXPECT_EQ(session.status, ProbeStatus::NotOpen) << c.server;
    EXPECT_EQ(session.driverError, c.said);
    // Callers get a zeroed buffer of full size even when no connection was made; at() would throw
    // if it were missing.
    EXPECT_EQ(session.buffers.at(0), std::vector<std::uint8_t>(kChipIdentitySize, 0));
  }
}

TEST(GdbSession, AServerWithoutATargetIsAskedToScanAndAttach) {
  const std::vector<std::uint8_t> memory = Memory();
  // Set by the attach request. Until then "?" is answered with W00, no target, which is what makes
  // the client scan.
  std::atomic<bool> attached{false};
  GdbScriptServer probe([&](const std::string& p) -> std::optional<std::string> {
    if (p == "?") return GdbFrame(attached ? "T05" : "W00");
    // "swdp_scan" in hex: console output first, then OK.
    if (p == "qRcmd,737764705f7363616e") return GdbFrame("O5461726765740a") + GdbFrame("OK");
    // The scan's console text is "Target" and a newline in hex. The client has to read past that
    // packet to the OK before it attaches.
    if (p == "vAttach;1") {
      attached = true;
      return GdbFrame("T05");
    }
    return GdbScriptServer::Target(p, memory, 0x1000);
  });
  const ProbeSession session = RunGdbSession(probe.address(), Reads({{0x40, 4, 4}}), 2s);
  ASSERT_EQ(session.status, ProbeStatus::Read) << session.driverError;
  EXPECT_EQ(session.buffers[0], std::vector<std::uint8_t>(memory.begin() + 0x40, memory.begin() + 0x44));
  const std::vector<std::string> asked = probe.requests();
  // The memory is served whether or not anything attached, so the right bytes alone would not
  // prove that the client asked.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "vAttach;1"), asked.end());
}

TEST(GdbSession, InterruptsARunningTargetAndStopsAcknowledgingWhenOffered) {
  const std::vector<std::uint8_t> memory = Memory();
  GdbScriptServer server([&](const std::string& p) -> std::optional<std::string> {
    if (p.starts_with("qSupported")) return GdbFrame("PacketSize=1000;QStartNoAckMode+");
    if (p == "QStartNoAckMode") return GdbFrame("OK");
    if (p == "?") return GdbFrame("OK");  // not a stop: the target runs
    return GdbScriptServer::Target(p, memory, 0x1000);
  });
  // The interrupt byte is no packet: the script server answers nothing to it, so the stop the
  // client waits for comes from a server that sends it unasked right after "?".
  GdbScriptServer stopping([&](const std::string& p) -> std::optional<std::string> {
    // Two packets in one answer: the first says the target runs, the second is the stop the client
    // waits for.
    if (p == "?") return GdbFrame("OK") + GdbFrame("T02");
    return GdbScriptServer::Target(p, memory, 0x1000);
  });
  const ProbeSession halted = RunGdbSession(stopping.address(), Reads({{0x10, 4, 4}}), 2s);
  EXPECT_EQ(halted.status, ProbeStatus::Read) << halted.driverError;
  EXPECT_EQ(halted.buffers[0], std::vector<std::uint8_t>(memory.begin() + 0x10, memory.begin() + 0x14));

  // Without a stop the session gives up before any read, so the probe counts as not open rather
  // than the read as failed.
  const ProbeSession never = RunGdbSession(server.address(), Reads({{0x10, 4, 4}}), 300ms);
  EXPECT_EQ(never.status, ProbeStatus::NotOpen);
  EXPECT_NE(never.driverError.find("no answer within 300 ms"), std::string::npos) << never.driverError;
  const std::vector<std::string> asked = server.requests();
  ASSERT_GE(asked.size(), 2u);
  // The offer comes in the answer to qSupported, so the second request is the earliest place to
  // take it up.
  EXPECT_EQ(asked[1], "QStartNoAckMode");
}

}  // namespace
}  // namespace pelmo::probe
