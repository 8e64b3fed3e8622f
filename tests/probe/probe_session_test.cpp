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
    ASSERT_NE(fake.handle, nullptr) << dlerror();
    ASSERT_NE(fake.calls, nullptr);
    fake.reset(1, 0);
    platform::SetTraceSink([this](std::string_view s) { trace += s; });
  }
  void TearDown() override { platform::SetTraceSink({}); }

  FakeDriver fake{FAKE_JLINK};
  std::string trace;
};

const char* const kOpenCalls =
    "Open\nGetDLLVersion\nGetHardwareVersion\nGetSN\n"
    "ExecCommand(device = RSL10,NULL,0)\nTIF_Select(1)\nSetSpeed(10000)\nGetId\nConnect\nHalt\nIsOpen\n";

const char* const kTrace =
    "Load driver OK.\n"
    "-----------------------------\n"
    "DLL Version:  79401\n"
    "HW Version:   110000\n"
    "SerialNumber: 801000123\n"
    "-----------------------------\n"
    "CPU ID:       0x2BA01477\n";

std::vector<std::uint8_t> Pattern(std::size_t read, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (std::size_t i = 0; i < read; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return bytes;
}

TEST_F(ProbeSessionTest, ChipIdentityAndIdAreaRunTheWholeSequence) {
  struct Case {
    const char* name;
    ProbeRead (*operation)(const std::string&);
    std::string calls;
    std::size_t readLength;
    std::size_t bufferSize;
  };
  const Case cases[] = {
      {"chip identity", &ReadChipIdentity, std::string(kOpenCalls) + "ReadMem(0x00081A20,8)\nClose\n", 8, 10},
      {"ID area", &ReadIdArea,
       "SetLogFile(jlink.log)\n" + std::string(kOpenCalls) + "ReadMem(0x0015A000,2048)\nClose\n", 2048, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset(1, 0);
    trace.clear();
    const ProbeRead read = c.operation(FAKE_JLINK);
    EXPECT_TRUE(read.bound);
    EXPECT_TRUE(read.open);
    EXPECT_EQ(read.readResult, 0);
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(trace, kTrace);
    EXPECT_EQ(read.buffer, Pattern(c.readLength, c.bufferSize));
    // Never unloaded: the driver is still there after the operation.
    EXPECT_NE(dlopen(FAKE_JLINK, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

TEST_F(ProbeSessionTest, ReadOnlyBehindTheOpenGateAndCloseAlways) {
  struct Case {
    const char* name;
    int open;
    int readResult;
    bool expectRead;
    std::string chipIdText;
  };
  const Case cases[] = {
      {"no probe: no read, buffer stays zero", 0, 0, false, ""},
      // The caller uses the buffer whatever the read returned.
      {"failing read: result passed on, buffer as left", 1, -256, true, "A0A1A2A3A4A5A6A70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset(c.open, c.readResult);
    const ProbeRead read = ReadChipIdentity(FAKE_JLINK);
    EXPECT_TRUE(read.bound);
    EXPECT_EQ(read.open, c.open != 0);
    EXPECT_EQ(read.readResult, c.expectRead ? c.readResult : 0);
    EXPECT_EQ(fake.calls(), std::string(kOpenCalls) + (c.expectRead ? "ReadMem(0x00081A20,8)\n" : "") + "Close\n");
    EXPECT_EQ(read.buffer, Pattern(c.expectRead ? 8 : 0, 10));
    EXPECT_EQ(ChipIdText(read), c.chipIdText);
  }
}

TEST_F(ProbeSessionTest, UnusableDriverFailsBeforeAnyCall) {
  struct Case {
    const char* name;
    std::string driver;
    std::string traced;
  };
  const Case cases[] = {
      {"export missing", FAKE_JLINK_NO_READMEM, "lacks JLINK_ReadMem"},
      {"library missing", "/nonexistent/libjlinkarm.so", "Load driver failed"},
      {"bare name not found", "libpelmo-no-such-driver.so", "Load driver failed"},
      {"no driver set", "", "Load driver failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    for (ProbeRead (*operation)(const std::string&) : {&ReadChipIdentity, &ReadIdArea}) {
      const ProbeRead read = operation(c.driver);
      EXPECT_FALSE(read.bound);
      EXPECT_FALSE(read.open);
      EXPECT_EQ(ChipIdText(read), "");
      EXPECT_EQ(read.buffer, std::vector<std::uint8_t>(read.buffer.size(), 0));
    }
    EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Load driver OK."), std::string::npos);
  }
  // The incomplete driver was loaded but none of its functions was called.
  FakeDriver partial(FAKE_JLINK_NO_READMEM);
  ASSERT_NE(partial.calls, nullptr);
  EXPECT_STREQ(partial.calls(), "");
}

}  // namespace
}  // namespace pelmo::probe
