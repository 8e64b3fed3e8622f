// The probes of the simulated line: the default probe of PELMO_SIM_TARGET and the list of
// PELMO_SIM_PROBES, as the driver and the loader both read them.
#include <gtest/gtest.h>

#include "sim/probe_list.h"

namespace pelmo::sim {
namespace {

// ParseProbeList turns a default target and a comma-separated list into probes, or into an error
// text. The tests pass both strings directly, so no environment needs setting up. Good input must
// give the probes in order with an empty error, while one bad entry leaves no probes at all.
TEST(SimProbeListTest, TheDefaultProbeComesFirstThenTheListedOnes) {
  const struct {
    const char* name;
    const char* defaultTarget;
    const char* listed;
    // In the last case the commas give five pieces, three of them empty, so two listed probes
    // follow the default one. Only the first '=' separates, which keeps "/line/c=d e" whole;
    // 4294967295 is the largest 32-bit serial.
    std::vector<std::pair<std::uint32_t, std::string>> probes;
  } cases[] = {
      {"nothing set", "", "", {}},
      {"default only", "/line/a", "", {{kDefaultProbeSerial, "/line/a"}}},
      {"listed only", "", "7=/line/b", {{7, "/line/b"}}},
      {"both; empty entries skipped; '=' and blanks inside a path kept", "/line/a",
       ",7=/line/b,,4294967295=/line/c=d e,",
       {{kDefaultProbeSerial, "/line/a"}, {7, "/line/b"}, {4294967295u, "/line/c=d e"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeList list = ParseProbeList(c.defaultTarget, c.listed);
    EXPECT_EQ(list.error, "");
    // The sizes must match before the loop indexes both lists.
    ASSERT_EQ(list.probes.size(), c.probes.size());
    for (std::size_t i = 0; i < c.probes.size(); ++i) {
      EXPECT_EQ(list.probes[i].serial, c.probes[i].first);
      EXPECT_EQ(list.probes[i].target, c.probes[i].second);
    }
  }
}

TEST(SimProbeListTest, AMalformedListHasNoProbesAndSaysWhy) {
  const struct {
    const char* listed;
    const char* why;
  } cases[] = {
      {"7", "is not SN=DEVICEFILE"},
      {"=/line/b", "is not a decimal serial number"},
      {"0x10=/line/b", "is not a decimal serial number"},
      {"-1=/line/b", "is not a decimal serial number"},
      {"4294967296=/line/b", "is not a decimal serial number"},
      {"7=", "no device file for 7"},
      {"7=/line/b,7=/line/c", "serial number 7 given twice"},
      {"58000001=/line/b", "serial number 58000001 given twice"},  // the default probe's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    // The default target is set in each case, so the last one can clash with its serial, and the
    // empty result shows that it is dropped too.
    const ProbeList list = ParseProbeList("/line/a", c.listed);
    EXPECT_TRUE(list.probes.empty());
    EXPECT_NE(list.error.find(c.why), std::string::npos) << list.error;
    // Searching back from position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(list.error.rfind("PELMO_SIM_PROBES: ", 0), 0u) << list.error;
  }
}

}  // namespace
}  // namespace pelmo::sim
