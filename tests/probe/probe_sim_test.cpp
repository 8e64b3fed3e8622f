// The probe operations and pelmo-cli probe against the simulated driver and device.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/trace.h"
#include "probe/probe_session.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_line.h"
#include "tests/support/temp_dir.h"

namespace pelmo::probe {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Sixteen digits are 8 bytes; the session's buffer has 10, so the expected text is this with 0000
// behind it.
const std::string kChipId = "0123456789ABCDEF";

std::string SimDriver(const char* file = "libjlinkarm.so") { return (test::BuildStationDir() / "sim" / file).string(); }

// Upper case with the high half of each byte first, so 0xAB gives "AB", the form ChipIdText uses.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// A simulated device on the probe, and the test run in a folder of its own (the ID area read
// leaves the driver's log "jlink.log" in the current directory).
class ProbeSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::NewSimDevice(target, kChipId));
    env.Set("PELMO_SIM_TARGET", target.string());
    // The driver's log has a relative name, so the current directory decides where it lands.
    fs::current_path(work.path());
    platform::SetTraceSink([this](std::string_view s) { trace += s; });
  }
  // This runs before the members are destroyed, so the process has left the temporary folder by
  // the time that is removed.
  void TearDown() override {
    platform::SetTraceSink({});
    fs::current_path(previousDir);
  }

  // The order of these members matters: target is built from work, and previousDir is taken before
  // SetUp changes the directory.
  test::TempDir work{"pelmo-probe-sim"};
  fs::path target = work.path() / "device.rsl10";
  fs::path previousDir = fs::current_path();
  ScopedEnv env;
  std::string trace;
};

TEST_F(ProbeSimTest, ChipIdentityOfTheSimulatedDevice) {
  // Unlike the recording driver, the simulated one leaves the buffer alone when a read fails, so
  // the text is twenty zeros. It is empty only when the probe was not open or the driver not
  // loaded.
  const struct {
    const char* name;
    std::string driver;
    std::vector<std::pair<std::string, std::string>> env;
    ProbeStatus status;
    std::string chipIdText;
  } cases[] = {
      {"real read", SimDriver(), {}, ProbeStatus::Read, kChipId + "0000"},
      {"no probe: buffer stays zero", SimDriver(), {{"PELMO_SIM_PROBE_ABSENT", "1"}}, ProbeStatus::NotOpen, ""},
      {"failing read: buffer stays zero", SimDriver(), {{"PELMO_SIM_READMEM_FAIL", "1"}}, ProbeStatus::ReadFailed,
       "00000000000000000000"},
      {"export missing", SimDriver("libjlinkarm_no_readmem.so"), {}, ProbeStatus::DriverNotLoadable, ""},
      {"library missing", SimDriver("libjlinkarm_gone.so"), {}, ProbeStatus::DriverNotLoadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case: the failing read gets as far as reading only if the absent probe of
    // the case before it is no longer set.
    ScopedEnv knobs;
    for (const auto& [name, value] : c.env) knobs.Set(name, value);
    trace.clear();
    const ProbeSession session = RunProbeSequence(c.driver, ChipIdentityRequest());
    EXPECT_EQ(session.status, c.status) << ProbeStatusCode(session.status);
    EXPECT_EQ(session.readResult != 0, c.status == ProbeStatus::ReadFailed) << session.readResult;
    ASSERT_EQ(session.buffers.size(), 1U);
    ASSERT_EQ(session.buffers[0].size(), 10U);
    EXPECT_EQ(ChipIdText(session), c.chipIdText);
    const bool bound = c.status != ProbeStatus::DriverNotLoadable;
    if (c.status == ProbeStatus::NotOpen || !bound) {
      EXPECT_EQ(Hex(session.buffers[0]), "00000000000000000000");
    }
    // The CPU ID is asked for before the open gate, so it is traced even without a probe and is
    // missing only when the driver could not be used.
    EXPECT_EQ(trace.find("CPU ID:       0x") != std::string::npos, bound) << trace;
  }
}

TEST_F(ProbeSimTest, IdAreaReadBackWithTheDriverLog) {
  // Puts 12 known bytes at the start of the ID area through the simulator's own program, so the
  // read has something to find.
  ASSERT_EQ(test::RunProgram(test::BuildStationDir() / "sim" / "pelmo-sim",
                             {"write", target.string(), "0x0015A000", "AABBCCDDEEFF313030303031"})
                .exitCode,
            0);
  const ProbeSession session = RunProbeSequence(SimDriver(), IdAreaRequest());
  ASSERT_EQ(session.status, ProbeStatus::Read) << ProbeStatusCode(session.status);
  EXPECT_EQ(session.readResult, 0);
  ASSERT_EQ(session.buffers.size(), 1U);
  const std::vector<std::uint8_t>& area = session.buffers[0];
  ASSERT_EQ(area.size(), 2048U);
  // The 12 bytes written, then two that were not and read as FF.
  EXPECT_EQ(Hex({area.begin(), area.begin() + 14}), "AABBCCDDEEFF313030303031FFFF");
  // Buffers start out as zero, so FF in the last place can only have come from the device.
  EXPECT_EQ(area.back(), 0xFF) << "the whole area was read";
  EXPECT_TRUE(fs::exists(work.path() / "jlink.log"));
}

TEST_F(ProbeSimTest, CliPrintsTheChipIdentityAndFailsWithoutAProbe) {
  // The program gets its driver from this file in the station folder, while the simulated device
  // reaches it through the inherited environment.
  test::WriteFile(work.path() / "pelmo.toml", "[probe]\ndriver = \"" + SimDriver() + "\"\n");
  const auto cli = test::BuildStationDir() / "pelmo-cli";
  const std::vector<std::string> args{"--station-dir", work.path().string(), "probe"};

  const test::ProgramRun run = test::RunProgram(cli, args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "CHIP ID:" + kChipId + "0000\n");

  // Set for the second run only. It must print nothing on standard output, so that no caller takes
  // a row of zeros for a chip ID.
  ScopedEnv absent{{"PELMO_SIM_PROBE_ABSENT", "1"}};
  const test::ProgramRun without = test::RunProgram(cli, args);
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_EQ(without.out, "");
}

}  // namespace
}  // namespace pelmo::probe
