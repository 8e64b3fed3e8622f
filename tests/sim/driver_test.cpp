// The simulated probe driver, loaded with dlopen as the station loads the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "sim/fault_counter.h"
#include "tests/sim/sim_test_support.h"
#include "tests/support/temp_dir.h"

namespace pelmo::sim {
namespace {

using test::Driver;
using test::SimProgram;

// Names without their prefix; the library exports each one as both JLINK_ and JLINKARM_.
const char* const kExports[] = {
    "SetLogFile", "GetDLLVersion", "GetHardwareVersion", "GetFirmwareString", "GetId", "GetSN",
    "ExecCommand", "TIF_Select", "SetSpeed", "GetSpeed", "GetDeviceFamily", "Open", "Close",
    "IsOpen", "Connect", "IsConnected", "Halt", "IsHalted", "SetResetType", "Reset", "Go",
    "GoIntDis", "ReadReg", "WriteReg", "ReadMem", "WriteMem", "WriteU8", "WriteU16", "WriteU32",
    "EraseChip", "DownloadFile", "BeginDownload", "EndDownload", "EMU_SelectByUSBSN", "EMU_GetList"};

// All bytes differ, so a shifted or reversed read of the identity is noticed.
constexpr ChipId kChipId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Gives each test a fresh device file, with PELMO_SIM_TARGET pointing to it. The driver reads its
// knobs from the environment of this process, so they are cleared before each test.
class SimDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* knob : {"PELMO_SIM_TARGET", "PELMO_SIM_PROBE_ABSENT", "PELMO_SIM_READMEM_FAIL"}) {
      ::unsetenv(knob);
    }
    // The library was already loaded when the member was constructed, so a load failure can first
    // be reported here. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_NE(driver.handle, nullptr) << ::dlerror();
    ASSERT_EQ(CreateDevice(target, kChipId), DeviceError::kNone);
    ::setenv("PELMO_SIM_TARGET", target.c_str(), 1);
  }
  void TearDown() override {
    driver.Close();
    // The log path given by a test lies in its own temporary folder, so the driver must not keep
    // it for the next test.
    driver.SetLogFile(nullptr);
    ::unsetenv("PELMO_SIM_TARGET");
  }

  pelmo::test::TempDir dir;
  // Built from dir, which therefore has to be declared first. The blank in the name is on purpose.
  std::string target = (dir.path() / "device one.rsl10").string();
  Driver driver;
};

TEST_F(SimDriverTest, ExportsEveryFunctionUnderBothNamesAndTheVariantsLackOnlyTheirOwn) {
  const struct {
    const char* library;
    std::set<std::string> missing;
  } variants[] = {
      {"libjlinkarm.so", {}},
      {"libjlinkarm_no_readmem.so", {"ReadMem"}},
      {"libjlinkarm_no_select.so", {"EMU_SelectByUSBSN", "EMU_GetList"}},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.library);
    const Driver variant(SimProgram(v.library));
    ASSERT_NE(variant.handle, nullptr) << ::dlerror();
    for (const std::string name : kExports) {
      for (const std::string prefix : {"JLINK_", "JLINKARM_"}) {
        const std::string symbol = prefix + name;
        // Both sides are booleans: a symbol may be absent exactly when its name is in the missing
        // set, so an unexpected export fails as well as a lost one.
        EXPECT_EQ(::dlsym(variant.handle, symbol.c_str()) == nullptr, v.missing.contains(name)) << symbol;
      }
    }
  }
}

TEST_F(SimDriverTest, StationProbeSequenceReadsTheChipIdentityAndLogs) {
  const std::string log = (dir.path() / "jlink.log").string();
  driver.SetLogFile(log.c_str());
  EXPECT_EQ(driver.IsOpen(), 0);
  EXPECT_EQ(driver.Open(), nullptr);
  EXPECT_EQ(driver.ExecCommand("device = RSL10", nullptr, 0), 0);
  EXPECT_EQ(driver.TIF_Select(1), 0);
  driver.SetSpeed(10000);
  EXPECT_EQ(driver.GetId(), 0x2BA01477u);
  EXPECT_GE(driver.Connect(), 0);
  EXPECT_EQ(driver.Halt(), 0);
  ASSERT_EQ(driver.IsOpen(), 1);

  // Two bytes longer than the read, so that the zeros at 8 and 9 show that ReadMem writes no more
  // than the 8 bytes asked for.
  std::uint8_t buffer[10] = {};
  EXPECT_EQ(driver.ReadMem(0x00081A20, 8, buffer), 0);
  EXPECT_TRUE(std::equal(kChipId.begin(), kChipId.end(), buffer));
  EXPECT_EQ(buffer[8], 0);
  EXPECT_EQ(buffer[9], 0);
  std::uint8_t idArea[2048];
  EXPECT_EQ(driver.ReadMem(0x0015A000, sizeof idArea, idArea), 0);
  // The ID page of a new device is erased, so all 2048 bytes are 0xFF.
  EXPECT_EQ(std::count(std::begin(idArea), std::end(idArea), 0xFF), 2048);

  driver.Close();
  EXPECT_EQ(driver.IsOpen(), 0);
  // Read after Close, so that the Close line is in it too. Each entry gives the call with its
  // arguments, and most with the result.
  const std::string logText = pelmo::test::ReadFile(log);
  for (const char* call : {"JLINK_Open() O.K.", "JLINK_ExecCommand(\"device = RSL10\") O.K.",
                           "JLINK_ReadMem(0x00081A20, 8) returns 0", "JLINK_Close()"}) {
    EXPECT_NE(logText.find(call), std::string::npos) << call << " in\n" << logText;
  }
}

TEST_F(SimDriverTest, ExecCommandAcceptsOnlyTheRsl10Device) {
  // Upper and lower case and the blanks around "=" do not matter, but any other device, a missing
  // value or another command is refused.
  const struct {
    const char* command;
    bool ok;
  } cases[] = {{"device = RSL10", true}, {"Device=rsl10", true}, {"device = RSL20", false},
               {"device =", false},      {"speed = 4000", false}, {"", false}};
  ASSERT_EQ(driver.Open(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The buffer starts with text so that a success has to clear it. After a refusal it must not
    // be empty.
    char out[64] = "stale";
    const int result = driver.ExecCommand(c.command, out, sizeof out);
    EXPECT_EQ(result >= 0, c.ok);
    EXPECT_EQ(out[0] == '\0', c.ok) << out;
  }
}

TEST_F(SimDriverTest, WithoutAProbeOpenFailsAndNothingIsRead) {
  const std::string notADevice = (dir.path() / "not-a-device").string();
  pelmo::test::WriteFile(notADevice, "hello");
  // Each case makes Open fail for one reason alone; the last keeps a good target to show that an
  // absent probe outweighs it.
  const struct {
    const char* name;
    const char* target;  // nullptr: unset
    bool absent;
  } cases[] = {{"no target set", nullptr, false},
               {"target file missing", "/nonexistent/device", false},
               {"target not a device", notADevice.c_str(), false},
               {"probe absent with a good target", target.c_str(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target) {
      ::setenv("PELMO_SIM_TARGET", c.target, 1);
    } else {
      ::unsetenv("PELMO_SIM_TARGET");
    }
    if (c.absent) ::setenv("PELMO_SIM_PROBE_ABSENT", "1", 1);
    const char* error = driver.Open();
    ASSERT_NE(error, nullptr);
    // Open returns nullptr for success and otherwise a message, which must say something.
    EXPECT_NE(std::string(error), "");
    EXPECT_EQ(driver.IsOpen(), 0);
    EXPECT_LT(driver.Connect(), 0);
    // Filled with known values, because a read that fails must not touch the caller's buffer.
    std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_NE(driver.ReadMem(0x00081A20, 8, buffer), 0);
    EXPECT_EQ(buffer[0], 1);
    ::unsetenv("PELMO_SIM_PROBE_ABSENT");
  }
}

TEST_F(SimDriverTest, ReadMemOutsideTheModelledMemoryOrWhenToldToFailLeavesTheBuffer) {
  ASSERT_TRUE(driver.OpenAndConnect());
  // The accepted cases reach the edges of the readable ranges: NVR is 0x00080000 to 0x00081FFF,
  // and flash ends at 0x0015FFFF, so 8 bytes from 0x0015FFF8 just fit. In the last case 0xFFFFFFFC
  // + 8 gives 4 in 32 bits, which a check on the end address alone would take for a small value.
  const struct {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    bool ok;
  } cases[] = {
      {"whole NVR", 0x00080000, 0x2000, true},
      {"last flash bytes", 0x0015FFF8, 8, true},
      {"address 0", 0x00000000, 8, false},
      {"between NVR and flash", 0x00082000, 8, false},
      {"straddles NVR start", 0x0007FFFC, 8, false},
      {"straddles NVR end", 0x00081FFC, 8, false},
      {"straddles flash end", 0x0015FFFC, 8, false},
      {"wraps the address space", 0xFFFFFFFC, 8, false},
  };
  std::vector<std::uint8_t> buffer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.assign(c.length, 0x5A);
    const int result = driver.ReadMem(c.address, c.length, buffer.data());
    EXPECT_EQ(result == 0, c.ok) << result;
    if (!c.ok) {
      EXPECT_LT(result, 0);
      // All of the buffer must still hold the filler. A read that straddles an edge may not
      // deliver the part that lies inside.
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), c.length);
    }
  }

  ::setenv("PELMO_SIM_READMEM_FAIL", "1", 1);
  // The knob was set after the probe was opened, so ReadMem has to look at it on each call. The
  // address is good and only the knob can fail it.
  std::uint8_t id[8] = {};
  EXPECT_LT(driver.ReadMem(0x00081A20, 8, id), 0);
  EXPECT_EQ(std::count(std::begin(id), std::end(id), 0), 8);
  ::unsetenv("PELMO_SIM_READMEM_FAIL");
}

TEST_F(SimDriverTest, WritesAndDownloadsReachTheDeviceButFactoryDataIsReadOnly) {
  ASSERT_TRUE(driver.OpenAndConnect());
  // Stored low byte first, so flash[0] is 0x78 and flash[3] is 0x12 further down.
  EXPECT_EQ(driver.WriteU32(0x00100000, 0x12345678), 0);
  const std::uint8_t blocked[2] = {0, 0};
  // The chip identity lies in NVR and refuses writes; reading it back below shows that not even
  // one of the two bytes got through.
  EXPECT_LT(driver.WriteMem(0x00081A20, sizeof blocked, blocked), 0);

  const std::string hex = (dir.path() / "image.hex").string();
  // The type 4 record sets the upper half of the address to 0x0015, so the data at offset 0xA000
  // lands at 0x0015A000.
  pelmo::test::WriteFile(hex, test::HexFile({test::Record(4, 0, {0x00, 0x15}),
                                             test::Record(0, 0xA000, {0xAB, 0xCD}), test::kEndRecord}));
  EXPECT_EQ(driver.DownloadFile(hex.c_str(), 0), 0);
  EXPECT_EQ(driver.DownloadFile((dir.path() / "missing.hex").c_str(), 0), -268);

  std::uint8_t flash[4], id[8], idArea[2];
  ASSERT_EQ(driver.ReadMem(0x00100000, 4, flash), 0);
  ASSERT_EQ(driver.ReadMem(0x00081A20, 8, id), 0);
  ASSERT_EQ(driver.ReadMem(0x0015A000, 2, idArea), 0);
  EXPECT_EQ(flash[0], 0x78);
  EXPECT_EQ(flash[3], 0x12);
  EXPECT_TRUE(std::equal(kChipId.begin(), kChipId.end(), id));
  EXPECT_EQ(idArea[0], 0xAB);
  EXPECT_EQ(idArea[1], 0xCD);
}

TEST_F(SimDriverTest, DeviceFaultCountersActOnTheirDeviceAndRunOut) {
  // Two failing reads and one failing Open are armed. The counters belong to the device file's
  // path, so they can be set before the driver has opened anything.
  ASSERT_TRUE(SetFaultCounter(target, Fault::kReadMemFail, 2));
  ASSERT_TRUE(SetFaultCounter(target, Fault::kProbeAbsent, 1));
  // A JLINK_Open that finds no probe takes one; while closed, ReadMem takes none.
  std::uint8_t id[8] = {};
  // A closed driver answers -258, which differs from the -1 of an armed read fault.
  EXPECT_EQ(driver.ReadMem(0x00081A20, 8, id), -258);
  EXPECT_NE(driver.Open(), nullptr);
  EXPECT_EQ(driver.IsOpen(), 0);
  EXPECT_EQ(ReadFaultCounter(target, Fault::kProbeAbsent), 0u);
  // Still 2, since neither the read while closed nor the failed Open used up a read fault.
  EXPECT_EQ(ReadFaultCounter(target, Fault::kReadMemFail), 2u);

  ASSERT_TRUE(driver.OpenAndConnect());
  // The two armed faults make these calls fail and leave the buffer alone; the third read, after
  // the loop, succeeds without any reset.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    std::uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(driver.ReadMem(0x00081A20, 8, untouched), -1);
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(untouched[7], 8);
  }
  EXPECT_EQ(driver.ReadMem(0x00081A20, 8, id), 0);
  EXPECT_TRUE(std::equal(kChipId.begin(), kChipId.end(), id));
  EXPECT_EQ(ReadFaultCounter(target, Fault::kReadMemFail), 0u);
}

/// Several probes, each with its own device. The selection is process-wide state of the driver,
/// so each test loads its own copy of the library and leaves no selection behind.
class SimProbesTest : public ::testing::Test {
 protected:
  // The serial number of the probe behind PELMO_SIM_TARGET, which is always first in the list of
  // probes.
  static constexpr std::uint32_t kDefaultSerial = 58000001;

  void SetUp() override {
    for (const char* knob : {"PELMO_SIM_TARGET", "PELMO_SIM_PROBES", "PELMO_SIM_PROBE_ABSENT"}) {
      ::unsetenv(knob);
    }
    // Loading the same file twice gives one shared copy with its state, so each test copies the
    // library to a path of its own. The copy must exist before the Driver is made, which is why
    // the driver is a pointer filled in here.
    std::filesystem::copy_file(SimProgram("libjlinkarm.so"), library);
    driver = std::make_unique<Driver>(library.string());
    ASSERT_NE(driver->handle, nullptr) << ::dlerror();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // The first identity byte is 0xA0 plus the index, so the three devices answer 0xA0, 0xA1 and
      // 0xA2.
      ASSERT_EQ(CreateDevice(devices[i], {static_cast<std::uint8_t>(0xA0 + i), 0, 0, 0, 0, 0, 0, 0}),
                DeviceError::kNone);
    }
    ::setenv("PELMO_SIM_TARGET", devices[0].c_str(), 1);
    ::setenv("PELMO_SIM_PROBES", ("1001=" + devices[1] + ",,4294967295=" + devices[2]).c_str(), 1);
  }
  void TearDown() override {
    driver->Close();
    for (const char* knob : {"PELMO_SIM_TARGET", "PELMO_SIM_PROBES", "PELMO_SIM_PROBE_ABSENT"}) {
      ::unsetenv(knob);
    }
  }

  /// Opens the selected probe and reads the first chip identity byte, which tells the devices apart.
  int OpenAndReadIdByte() const {
    // An identity byte lies between 0 and 255, so -1 can stand for both a failed open and a failed
    // read.
    if (!driver->OpenAndConnect()) return -1;
    std::uint8_t id[8] = {};
    return driver->ReadMem(0x00081A20, 8, id) == 0 ? id[0] : -1;
  }

  pelmo::test::TempDir dir{"pelmo probes"};
  std::filesystem::path library = dir.path() / "libjlinkarm.so";
  // The third path holds "=" itself, so a list entry must be split at its first "=" only. The list
  // built in SetUp also has an empty entry between two commas, which is skipped.
  std::vector<std::string> devices = {(dir.path() / "default").string(), (dir.path() / "lane 2").string(),
                                      (dir.path() / "lane=3").string()};
  std::unique_ptr<Driver> driver;
};

TEST_F(SimProbesTest, SelectByUsbSnOpensThatProbesDeviceUntilTheNextSelection) {
  // The index is the position among the probes: 0 for the default one, then the listed ones in
  // their order. A failed selection must not fall back to the default probe, hence the -1 for
  // serials 1002 and 0.
  const struct {
    std::uint32_t serial;
    int index;     // < 0: no such probe
    int idByte;    // what the open probe's device holds; -1: Open fails
  } cases[] = {
      {1001, 1, 0xA1}, {4294967295u, 2, 0xA2}, {kDefaultSerial, 0, 0xA0}, {1002, -1, -1}, {0, -1, -1},
  };
  EXPECT_EQ(OpenAndReadIdByte(), 0xA0) << "without a selection: the default probe";
  // Compared as unsigned because serials run up to 4294967295, which does not fit a signed 32-bit
  // number.
  EXPECT_EQ(static_cast<std::uint32_t>(driver->GetSN()), kDefaultSerial);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    driver->Close();
    const int index = driver->SelectByUSBSN(c.serial);
    // Any negative result means no such probe, so all of them are folded into -1.
    EXPECT_EQ(index < 0 ? -1 : index, c.index);
    EXPECT_EQ(OpenAndReadIdByte(), c.idByte);
    // With nothing open the serial number is 0.
    EXPECT_EQ(static_cast<std::uint32_t>(driver->GetSN()), c.idByte < 0 ? 0 : c.serial);
    driver->Close();
    EXPECT_EQ(OpenAndReadIdByte(), c.idByte) << "the selection outlives Close";
  }

  // A selected probe that left the line since, or a line without probes, opens nothing.
  ASSERT_EQ(driver->SelectByUSBSN(1001), 1);
  ::setenv("PELMO_SIM_PROBES", ("1003=" + devices[1]).c_str(), 1);
  driver->Close();
  EXPECT_EQ(OpenAndReadIdByte(), -1);
  ::setenv("PELMO_SIM_PROBE_ABSENT", "1", 1);
  // Even the default serial cannot be selected while no probe is present.
  EXPECT_LT(driver->SelectByUSBSN(kDefaultSerial), 0);
  EXPECT_EQ(OpenAndReadIdByte(), -1);
}

TEST_F(SimProbesTest, GetListFillsTheDocumentedRecordLayout) {
  // The size of one record; the fields below are read at fixed byte offsets within it.
  constexpr std::size_t kRecord = 264;
  // Puts the value together byte by byte, low byte first, so it needs no aligned address. The top
  // byte is widened to unsigned before the shift, because 0xFF << 24 does not fit an int.
  const auto u32 = [](const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24);
  };
  // One slot more than there are probes, filled with 0xEE, so that a record written past the third
  // would be seen.
  std::vector<std::uint8_t> records(4 * kRecord, 0xEE);
  ASSERT_EQ(driver->GetList(1, records.data(), 4), 3);
  const std::uint32_t serials[] = {kDefaultSerial, 1001, 4294967295u};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* r = records.data() + i * kRecord;
    EXPECT_EQ(u32(r), serials[i]);
    EXPECT_EQ(r[4], 1) << "Connection: USB";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 50)), "J-Link simulated");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 82)), "lane probe " + std::to_string(serials[i]));
    EXPECT_FALSE(std::string(reinterpret_cast<const char*>(r + 114)).empty()) << "firmware string";
    // 264 - 230 = 34 bytes, which must be set to zero and not left at the 0xEE filler.
    EXPECT_EQ(std::count(r + 230, r + kRecord, 0), 34) << "reserved bytes cleared";
  }
  EXPECT_EQ(std::count(records.begin() + 3 * kRecord, records.end(), 0xEE), kRecord) << "past the count";

  // Fewer slots than probes: the count of all, only as many records filled.
  std::vector<std::uint8_t> one(2 * kRecord, 0xEE);
  // The result may exceed the slots given, so a caller must not take it for the number of records
  // filled.
  EXPECT_EQ(driver->GetList(1, one.data(), 1), 3);
  EXPECT_EQ(u32(one.data()), kDefaultSerial);
  EXPECT_EQ(std::count(one.begin() + kRecord, one.end(), 0xEE), kRecord);
  // With no slots a null pointer is accepted, which lets a caller ask for the count first.
  EXPECT_EQ(driver->GetList(1, nullptr, 0), 3);

  EXPECT_EQ(driver->GetList(2, one.data(), 1), 0) << "no probes on IP";
  ::setenv("PELMO_SIM_PROBES", "1001", 1);
  // "1001" has no "=" and no path. The whole list is then refused, including the default probe,
  // though its target is still set.
  EXPECT_EQ(driver->GetList(1, one.data(), 1), 0) << "a malformed list lists nothing";
  EXPECT_LT(driver->SelectByUSBSN(kDefaultSerial), 0) << "and selects nothing";
  ::unsetenv("PELMO_SIM_PROBES");
  ::setenv("PELMO_SIM_PROBE_ABSENT", "1", 1);
  EXPECT_EQ(driver->GetList(1, one.data(), 1), 0) << "no probes at all";
}

TEST_F(SimProbesTest, FaultCountersFollowTheDeviceNotTheSelection) {
  // The fault is armed on the device of probe 1001 while the default probe is used first.
  ASSERT_TRUE(SetFaultCounter(devices[1], Fault::kReadMemFail, 1));
  ASSERT_EQ(driver->SelectByUSBSN(kDefaultSerial), 0);
  EXPECT_EQ(OpenAndReadIdByte(), 0xA0);
  driver->Close();
  ASSERT_EQ(driver->SelectByUSBSN(1001), 1);
  // This read takes the single fault; the next one finds the counter at 0 and returns the identity
  // byte.
  EXPECT_EQ(OpenAndReadIdByte(), -1);
  EXPECT_EQ(OpenAndReadIdByte(), 0xA1);
}

}  // namespace
}  // namespace pelmo::sim
