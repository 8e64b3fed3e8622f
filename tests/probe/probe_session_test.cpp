// The probe sequence against a recording driver: which calls, in which order, with which
// arguments, and what a missing library or export does.
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/trace.h"
#include "probe/probe_session.h"

namespace pelmo::probe {
namespace {

// Reaches the recording driver that the binding loaded (and never unloaded).
struct FakeDriver {
  explicit FakeDriver(const char* path) {
    // Opening a library that is already loaded gives the same instance, so this sees the calls the
    // session made. RTLD_LOCAL keeps the two builds of the driver, which export the same names,
    // from mixing.
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_jlink_calls"));
    reset = reinterpret_cast<void (*)(int, int)>(dlsym(handle, "fake_jlink_reset"));
  }
  void* handle = nullptr;
  const char* (*calls)() = nullptr;
  void (*reset)(int open, int readResult) = nullptr;
};

class ProbeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so the tests can use the driver's functions
    // without checking them again.
    ASSERT_NE(fake.handle, nullptr) << dlerror();
    ASSERT_NE(fake.calls, nullptr);
    fake.reset(1, 0);
    platform::SetTraceSink([this](std::string_view s) { trace += s; });
  }
  // The sink holds a pointer to this fixture and must be gone before the fixture is.
  void TearDown() override { platform::SetTraceSink({}); }

  FakeDriver fake{FAKE_JLINK};
  std::string trace;
};

// The calls every session with a usable driver makes, probe or no probe. IsOpen comes last, and
// its answer decides only whether a read follows; Close comes in either case.
const char* const kOpenCalls =
    "Open\nGetDLLVersion\nGetHardwareVersion\nGetSN\n"
    "ExecCommand(device = RSL10,NULL,0)\nTIF_Select(1)\nSetSpeed(10000)\nGetId\nConnect\nHalt\nIsOpen\n";

// The values are the recording driver's fixed answers. The text is compared whole, so spacing and
// order count too.
const char* const kTrace =
    "Load driver OK.\n"
    "-----------------------------\n"
    "DLL Version:  79401\n"
    "HW Version:   110000\n"
    "SerialNumber: 801000123\n"
    "-----------------------------\n"
    "CPU ID:       0x2BA01477\n";

// What a buffer holds after the recording driver filled its first `read` bytes: Pattern(8, 10) is
// A0 to A7 and two zeros. `read` must not exceed `size`. The cast wraps as the driver's does,
// which matters for the 2048 bytes of the ID area.
std::vector<std::uint8_t> Pattern(std::size_t read, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (std::size_t i = 0; i < read; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return bytes;
}

TEST_F(ProbeSessionTest, ChipIdentityAndIdAreaRunTheWholeSequence) {
  struct Case {
    const char* name;
    SessionRequest (*request)();
    std::string calls;
    std::size_t readLength;
    std::size_t bufferSize;
  };
  // Only the ID area sets a log file, and it does so before Open. The chip identity reads 8 bytes
  // into a buffer of 10.
  const Case cases[] = {
      {"chip identity", &ChipIdentityRequest, std::string(kOpenCalls) + "ReadMem(0x00081A20,8)\nClose\n", 8, 10},
      {"ID area", &IdAreaRequest,
       "SetLogFile(jlink.log)\n" + std::string(kOpenCalls) + "ReadMem(0x0015A000,2048)\nClose\n", 2048, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver stays loaded between cases, so its log would otherwise still hold the calls of
    // the case before.
    fake.reset(1, 0);
    trace.clear();
    const ProbeSession session = RunProbeSequence(FAKE_JLINK, c.request());
    EXPECT_EQ(session.status, ProbeStatus::Read);
    EXPECT_TRUE(session.bound());
    EXPECT_TRUE(session.open());
    EXPECT_EQ(session.readResult, 0);
    EXPECT_EQ(session.driverError, "");
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(trace, kTrace);
    ASSERT_EQ(session.buffers.size(), 1u);
    EXPECT_EQ(session.buffers[0], Pattern(c.readLength, c.bufferSize));
    // Never unloaded: the driver is still there after the session.
    EXPECT_NE(dlopen(FAKE_JLINK, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
  // The text covers the whole buffer, so the two bytes that were never read appear as 0000.
  EXPECT_EQ(ChipIdText(RunProbeSequence(FAKE_JLINK, ChipIdentityRequest())), "A0A1A2A3A4A5A6A70000");
}

TEST_F(ProbeSessionTest, ReadOnlyBehindTheOpenGateAndCloseAlways) {
  struct Case {
    const char* name;
    int open;
    int readResult;
    ProbeStatus status;
    bool expectRead;
    std::string chipIdText;
  };
  const Case cases[] = {
      {"no probe: no read, buffer stays zero", 0, 0, ProbeStatus::NotOpen, false, ""},
      // The caller uses the buffer whatever the read returned.
      {"failing read: result passed on, buffer as left", 1, -256, ProbeStatus::ReadFailed, true,
       "A0A1A2A3A4A5A6A70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset(c.open, c.readResult);
    const ProbeSession session = RunProbeSequence(FAKE_JLINK, ChipIdentityRequest());
    EXPECT_EQ(session.status, c.status);
    EXPECT_TRUE(session.bound());
    EXPECT_EQ(session.open(), c.open != 0);
    // Without a read the result stays 0, so only the status tells a closed probe from a good read.
    EXPECT_EQ(session.readResult, c.expectRead ? c.readResult : 0);
    EXPECT_EQ(fake.calls(), std::string(kOpenCalls) + (c.expectRead ? "ReadMem(0x00081A20,8)\n" : "") + "Close\n");
    ASSERT_EQ(session.buffers.size(), 1u);
    // A failed read keeps the 8 bytes the driver wrote; a read not made leaves all 10 at zero.
    EXPECT_EQ(session.buffers[0], Pattern(c.expectRead ? 8 : 0, 10));
    EXPECT_EQ(ChipIdText(session), c.chipIdText);
  }
}

TEST_F(ProbeSessionTest, SeveralReadsRunInOrderUntilOneFails) {
  // A buffer asked smaller than its read still holds the whole read.
  const SessionRequest request{{{0x00081A20, 8, 10}, {0x0015A000, 4, 2}, {0x00100000, 3, 3}}, false, std::nullopt, {}};
  struct Case {
    const char* name;
    int readResult;
    ProbeStatus status;
    std::string reads;
    std::vector<std::vector<std::uint8_t>> buffers;
  };
  // Buffers are made for all reads before any is tried, each as large as the greater of its two
  // sizes: 4 bytes read with 2 asked gives 4. After a failure the later ones are therefore present
  // but zero. The result 5 shows that positive values fail as well as negative ones.
  const Case cases[] = {
      {"every read made", 0, ProbeStatus::Read,
       "ReadMem(0x00081A20,8)\nReadMem(0x0015A000,4)\nReadMem(0x00100000,3)\n",
       {Pattern(8, 10), Pattern(4, 4), Pattern(3, 3)}},
      {"the first failure ends the reads", 5, ProbeStatus::ReadFailed, "ReadMem(0x00081A20,8)\n",
       {Pattern(8, 10), Pattern(0, 4), Pattern(0, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset(1, c.readResult);
    const ProbeSession session = RunProbeSequence(FAKE_JLINK, request);
    EXPECT_EQ(session.status, c.status);
    EXPECT_EQ(session.readResult, c.readResult);
    EXPECT_EQ(fake.calls(), std::string(kOpenCalls) + c.reads + "Close\n");
    EXPECT_EQ(session.buffers, c.buffers);
  }

  fake.reset(1, 0);
  // With nothing to read the session still opens and closes the probe and ends as Read, and the
  // chip text must cope with there being no buffer.
  const ProbeSession none = RunProbeSequence(FAKE_JLINK, {{}, false, std::nullopt, {}});
  EXPECT_EQ(none.status, ProbeStatus::Read);
  EXPECT_TRUE(none.buffers.empty());
  EXPECT_EQ(ChipIdText(none), "");
  EXPECT_EQ(fake.calls(), std::string(kOpenCalls) + "Close\n");
}

TEST_F(ProbeSessionTest, UnusableDriverFailsBeforeAnyCall) {
  struct Case {
    const char* name;
    std::string driver;
    std::string traced;
  };
  // A driver that lacks one export is refused as a whole, with the same status as a library that
  // is not there.
  const Case cases[] = {
      {"export missing", FAKE_JLINK_NO_READMEM, "lacks JLINK_ReadMem"},
      {"library missing", "/nonexistent/libjlinkarm.so", "Load driver failed"},
      {"bare name not found", "libpelmo-no-such-driver.so", "Load driver failed"},
      {"no driver set", "", "Load driver failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    // The ID area is tried as well because its log file call comes before Open and must not be
    // made either.
    for (SessionRequest (*request)() : {&ChipIdentityRequest, &IdAreaRequest}) {
      const SessionRequest asked = request();
      const ProbeSession session = RunProbeSequence(c.driver, asked);
      EXPECT_EQ(session.status, ProbeStatus::DriverNotLoadable);
      EXPECT_FALSE(session.bound());
      EXPECT_FALSE(session.open());
      EXPECT_NE(session.driverError, "");
      // The reason given to the caller must also stand in the trace.
      EXPECT_NE(trace.find(session.driverError), std::string::npos) << trace;
      EXPECT_EQ(ChipIdText(session), "");
      // The buffers are there, zero, so that callers may index them whatever happened.
      ASSERT_EQ(session.buffers.size(), 1u);
      EXPECT_EQ(session.buffers[0], std::vector<std::uint8_t>(asked.reads[0].bufferSize, 0));
    }
    // The trace is cleared once per driver, so it holds the lines of both requests here.
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Load driver OK."), std::string::npos);
  }
  // The incomplete driver was loaded but none of its functions was called.
  FakeDriver partial(FAKE_JLINK_NO_READMEM);
  // This build keeps a call log of its own, apart from the one the fixture resets.
  ASSERT_NE(partial.calls, nullptr);
  EXPECT_STREQ(partial.calls(), "");
}

}  // namespace
}  // namespace pelmo::probe
