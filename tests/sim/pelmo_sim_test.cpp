// pelmo-sim, the tool that makes, inspects and patches simulated devices.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/sim/sim_test_support.h"
#include "tests/support/temp_dir.h"

namespace pelmo::sim {
namespace {

using test::RunResult;

// The tests run the pelmo-sim program as a child process and judge it by its exit code, its
// printed output and the files it leaves behind. PelmoSim puts the program's path in front of the
// arguments, because Run takes the program from argv[0]. Each call is a new process, so what one
// command sets reaches the next through the files on disk. That makes the order of calls within a
// test matter: new-device has to come before the commands that read or change the device.
RunResult PelmoSim(std::vector<std::string> args) {
  args.insert(args.begin(), test::SimProgram("pelmo-sim"));
  return test::Run(std::move(args));
}

class PelmoSimTest : public ::testing::Test {
 protected:
  pelmo::test::TempDir dir;
  // The space in the name checks that a path travels as a single argument. Initialising target
  // uses dir, so dir must stay declared above it.
  std::string target = (dir.path() / "device one").string();
};

TEST_F(PelmoSimTest, MakesReadsPatchesAndDescribesADevice) {
  ASSERT_EQ(PelmoSim({"new-device", target, "--chip-id", "a1b2c3d4e5f60708"}).exitCode, 0);
  const struct {
    std::string address;
    std::string length;
    std::string bytes;
  } reads[] = {
      {"0x00081A20", "8", "A1B2C3D4E5F60708"},
      {"530976", "0x8", "A1B2C3D4E5F60708"},  // 0x00081A20 in decimal
      {"0x0015A000", "4", "FFFFFFFF"},
      {"0x00081000", "6", "FFFFFFFFFFFF"},
      {"0x0015FFFF", "1", "FF"},
      {"0x00100000", "0", ""},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.address);
    const RunResult read = PelmoSim({"read", target, r.address, r.length});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // Output is upper-case hex plus a newline, though the chip id was given in lower case. A
    // length of 0 succeeds and prints a bare newline.
    EXPECT_EQ(read.out, r.bytes + "\n");
  }

  ASSERT_EQ(PelmoSim({"write", target, "0x0015A000", "0102abCD"}).exitCode, 0);
  // Reading two bytes more than the four written shows that the bytes after them still hold the
  // erased value FF.
  EXPECT_EQ(PelmoSim({"read", target, "0x0015A000", "6"}).out, "0102ABCDFFFF\n");
  ASSERT_EQ(PelmoSim({"fail-next", target, "3"}).exitCode, 0);

  const RunResult info = PelmoSim({"info", target});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  // The page count is 1 because of the write at 0x0015A000; the chip id, readable at 0x00081A20,
  // does not add to it.
  for (const char* line : {"chip id: A1B2C3D4E5F60708", "programmed pages: 1 0x0015A000",
                           "fail-next: 3"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
  }

  // A fresh device replaces the old one, counter included.
  ASSERT_EQ(PelmoSim({"new-device", target, "--chip-id", "0000000000000001"}).exitCode, 0);
  EXPECT_EQ(PelmoSim({"read", target, "0x0015A000", "2"}).out, "FFFF\n");
  EXPECT_NE(PelmoSim({"info", target}).out.find("fail-next: 0"), std::string::npos);
}

TEST_F(PelmoSimTest, NewDevicesGetDifferentRandomIdentities) {
  const std::string other = (dir.path() / "device two").string();
  ASSERT_EQ(PelmoSim({"new-device", target}).exitCode, 0);
  ASSERT_EQ(PelmoSim({"new-device", other}).exitCode, 0);
  const std::string a = PelmoSim({"read", target, "0x00081A20", "8"}).out;
  const std::string b = PelmoSim({"read", other, "0x00081A20", "8"}).out;
  // Eight bytes print as 16 hex digits plus the newline. This also rules out an empty result from
  // a failed read.
  EXPECT_EQ(a.size(), 17u);
  EXPECT_NE(a, b);
}

TEST_F(PelmoSimTest, RefusesBadInputWithAMessage) {
  ASSERT_EQ(PelmoSim({"new-device", target}).exitCode, 0);
  const std::string missing = (dir.path() / "missing").string();
  // The device at target exists, so those cases fail because of the command or its arguments. The
  // range cases sit on the edge: 0x0015FFFF is readable with length 1, but length 2 runs past the
  // end, and 0x00160000 is the first address beyond it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"format", target},
      {"new-device", target, "--chip-id", "0011"},
      {"new-device", target, "--chip-id", "00112233445566XY"},
      {"new-device", (dir.path() / "no folder" / "dev").string()},
      {"read", missing, "0x00081A20", "8"},
      {"read", target, "0x00081A2G", "8"},
      {"read", target, "0x00081A20", "eight"},
      {"read", target, "0x00082000", "1"},
      {"read", target, "0x0015FFFF", "2"},
      {"read", target, "0x00081A20"},
      {"write", target, "0x0015A000", "ABC"},
      {"write", target, "0x0015A000", "GG"},
      {"write", target, "0x00160000", "00"},
      {"write", missing, "0x0015A000", "00"},
      {"info", missing},
      {"fail-next", target, "many"},
      {"fail-next", missing, "1"},
      {"fault", target, "explode", "1"},
      {"fault", target, "hang", "many"},
      {"fault", target, "hang"},
      {"fault", missing, "hang", "1"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult run = PelmoSim(args);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_FALSE(run.err.empty());
  }
}

TEST_F(PelmoSimTest, FaultWritesCountersBesideTheDeviceThatInfoShowsAndNewDeviceRemoves) {
  ASSERT_EQ(PelmoSim({"new-device", target}).exitCode, 0);
  const struct {
    const char* kind;
    const char* times;
    const char* file;  // beside the device
  } cases[] = {
      {"die-halfway", "2", ".fault-die-halfway"}, {"exit-nonzero", "1", ".fault-exit-nonzero"},
      {"leave-child", "1", ".fault-leave-child"}, {"background", "1", ".fault-background"},
      {"hang", "1", ".fault-hang"},               {"crash", "1", ".fault-crash"},
      {"empty-log", "1", ".fault-empty-log"},     {"readmem-fail", "0x10", ".fault-readmem-fail"},
      {"probe-absent", "4", ".fault-probe-absent"}, {"fail", "3", ".fail-next"},
  };
  // The counters are left in place from one case to the next, so the single info call below can
  // show several at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const RunResult set = PelmoSim({"fault", target, c.kind, c.times});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // The file holds the count in decimal whatever base was typed: 0x10 is stored as 16. Base 0
    // makes stoul accept both forms.
    EXPECT_EQ(pelmo::test::ReadFile(target + c.file), std::to_string(std::stoul(c.times, nullptr, 0)) + "\n");
  }
  // This replaces the 3 stored by the fail case, so info must report 5 under both names.
  ASSERT_EQ(PelmoSim({"fail-next", target, "5"}).exitCode, 0);
  EXPECT_EQ(pelmo::test::ReadFile(target + ".fail-next"), "5\n") << "fail-next is the fail fault";

  const std::string info = PelmoSim({"info", target}).out;
  // The newline in each text pins the whole number; without it, a count of 50 would also match 5.
  for (const char* line : {"fail-next: 5\n", "fault fail: 5\n", "fault die-halfway: 2\n",
                           "fault readmem-fail: 16\n", "fault probe-absent: 4\n"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;
  }

  ASSERT_EQ(PelmoSim({"new-device", target}).exitCode, 0);
  for (const auto& c : cases) {
    EXPECT_FALSE(std::filesystem::exists(target + c.file)) << c.file;
  }
  // With its counter file gone, a fault is still listed, with a count of 0.
  EXPECT_NE(PelmoSim({"info", target}).out.find("fault die-halfway: 0\n"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::sim
