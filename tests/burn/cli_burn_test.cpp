// pelmo-cli burn: exit codes and the JSON summary, running the real program on the simulated line.
#include <gtest/gtest.h>

#include "tests/burn/burn_line.h"

namespace pelmo::test {
namespace {

// Runs pelmo-cli as a separate process on the line that BurnLine sets up. The settings held in the
// fixture do not reach that process, so they are passed on through pelmo.toml in the station
// folder.
class CliBurn : public BurnLine {
 protected:
  void SetUp() override {
    BurnLine::SetUp();
    // Must follow BurnLine::SetUp, which learns the server's port only once the server has
    // started.
    WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"" + settings.serverBaseUrl +
                                             "\"\n[probe]\ndriver = \"" + settings.probeDriver + "\"\n");
  }

  ProgramRun Cli(std::vector<std::string> args) {
    // The station folder goes before the subcommand, so Burn yields "--station-dir DIR burn ...".
    // The program itself is run from the build folder, not from the copied station.
    args.insert(args.begin(), {"--station-dir", stationDir});
    return RunProgram(std::string(PELMO_STATION_DIR) + "/pelmo-cli", args);
  }
  ProgramRun Burn(std::vector<std::string> args) {
    args.insert(args.begin(), "burn");
    return Cli(args);
  }
};

TEST_F(CliBurn, ExitCodeTellsTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Called after the line has been set up anew, so it reads the stationDir of that moment.
    std::function<void()> arrange;
    int exitCode;
  };
  // Lets the simulated loader finish, then overwrites 0x0015A00B, the last serial digit: the "6"
  // of 123456 becomes 0x2A and the verification must fail.
  const std::string tamper =
      "#!/bin/sh\n\"$(dirname \"$0\")/pelmo-sim.sh\" \"$1\" \"$2\"\n"
      "case \"$1\" in *dst_foo.hex) \"$(dirname \"$0\")/sim/pelmo-sim\" write \"$PELMO_SIM_TARGET\" 0x0015A00B 2A ;; esac\n";
  // Exit code 0 means verified, 1 that the ID image could not be prepared, 2 that the arguments or
  // the login were refused, and 3 that the burn was not verified.
  const Case cases[] = {
      {"verified", {"--model", "Q58B", "--serial", "123456", "--guest"}, [] {}, 0},
      {"not verified",
       {"--index", "0", "--serial", "123456"},
       [&] {
         WrapBatchFile("");
         WriteFile(stationDir + "pelmo.sh", tamper);
       },
       3},
      {"ID image not prepared", {"--index", "0", "--serial", "123456"}, [&] { std::filesystem::remove(stationDir + "foo.hex"); }, 1},
      {"serial out of range", {"--index", "0", "--serial", "99999"}, [] {}, 2},
      {"no such product", {"--model", "Q99", "--serial", "123456"}, [] {}, 2},
      {"no model given", {"--serial", "123456"}, [] {}, 2},
      {"login refused", {"--index", "0", "--serial", "123456", "--user", "nobody", "--password", "x"}, [] {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp, so that line is taken down first. Each case needs a
    // fresh one, since some remove foo.hex or replace pelmo.sh.
    TearDown();
    SetUp();
    c.arrange();
    EXPECT_EQ(Burn(c.args).exitCode, c.exitCode);
  }
}

TEST_F(CliBurn, JsonSummaryDescribesTheBurn) {
  // With --params the burn also flashes dst_q58_parameters.hex, which this import writes.
  ASSERT_EQ(Cli({"import-params", stationDir + "Q57parameters.txt"}).exitCode, 0);
  const ProgramRun r = Burn({"--index", "1", "--serial", "100042", "--params", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  // When there is no brace, find gives npos and substr would throw. The min turns that into an
  // empty string, so the checks below fail with a message instead.
  const auto json = r.out.substr(std::min(r.out.find('{'), r.out.size()));
  for (const char* part : {"\"chip_id\" : \"0123456789ABCDEF0000\"", "\"serial\" : 100042", "\"verdict\" : \"verified\"",
                           "\"name\" : \"Q58B.hex\"", "\"name\" : \"dst_q58_parameters.hex\"", "\"attempts\" : 1",
                           "\"flashed\" : true", "\"next_serial\" : 100043", "\"encoded_id\" : \""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
}

TEST_F(CliBurn, ADataFolderElsewhereHoldsEverythingTheStationWrites) {
  // An installed station: the station folder read-only in spirit, the data folder elsewhere
  // (made by the station), the templates still found beside the programs.
  TempDir elsewhere("pelmo data");
  // This folder is deliberately not created here, and its path contains blanks.
  const std::string data = elsewhere.dir() + "line data/";
  WriteFile(stationDir + "pelmo.toml", "[station]\ndata_dir = \"" + data + "\"\n[server]\nbase_url = \"" +
                                           settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                                           settings.probeDriver + "\"\n");
  ASSERT_EQ(Cli({"import-params", stationDir + "Q57parameters.txt"}).exitCode, 0);
  const ProgramRun r = Burn({"--index", "1", "--serial", "100042", "--params", "--guest"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name : {"Q58B.hex", "dst_foo.hex", "dst_q58_parameters.hex", "logs/dst_foo.log",
                           "pelmo-records.sqlite"}) {
    // Checked both ways, so a file written to both folders fails as well.
    EXPECT_TRUE(std::filesystem::exists(data + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(stationDir + name)) << name;
  }
  // A later process finds the burn through the same data_dir setting.
  EXPECT_NE(Cli({"records", "--format", "csv"}).out.find("100042"), std::string::npos);
}

// The driver appends to jlink.log (in the current folder) at every verification, for ever: a
// full one moves on to jlink.log.1 before the verification's session opens it.
TEST_F(CliBurn, AFullDriverLogIsRotatedBeforeTheVerificationOpensIt) {
  TempDir cwd("pelmo-cwd");
  const std::filesystem::path previous = std::filesystem::current_path();
  // The child process inherits the current folder, so its jlink.log lands here.
  std::filesystem::current_path(cwd.path());
  WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                                           settings.probeDriver + "\"\n[logs]\nmax_mib = 1\nkeep = 1\n");
  // Exactly 1 MiB, equal to max_mib = 1, so a log that just reaches the limit already counts as
  // full.
  const std::string full(1u << 20, 'x');
  WriteFile(cwd.path() / "jlink.log", full);
  WriteFile(cwd.path() / "jlink.log.1", "the oldest");

  const ProgramRun first = Burn({"--index", "0", "--serial", "100001", "--guest"});
  const std::string rotated = ReadFile(cwd.path() / "jlink.log.1");
  const std::string fresh = ReadFile(cwd.path() / "jlink.log");
  // A different chip, so the second burn is a new unit. The result is only asserted once the
  // current folder is restored.
  const bool nextUnit = NewSimDevice(device, "FEDCBA9876543210");
  const ProgramRun second = Burn({"--index", "0", "--serial", "100002", "--guest"});
  const std::string grown = ReadFile(cwd.path() / "jlink.log");
  // Restored before the first check, so that no failing assertion leaves the test process in a
  // folder that is about to be removed.
  std::filesystem::current_path(previous);

  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  // Compared as a boolean so that a failure prints the size and not a mebibyte of text.
  EXPECT_TRUE(rotated == full) << "jlink.log.1 holds " << rotated.size() << " bytes";
  EXPECT_FALSE(fresh.empty());
  EXPECT_LT(fresh.size(), 4096U) << "the verification's lines only";
  EXPECT_FALSE(std::filesystem::exists(cwd.path() / "jlink.log.2")) << "keep = 1";
  // Below the limit nothing moves: the next unit's verification appends.
  ASSERT_TRUE(nextUnit);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_GT(grown.size(), fresh.size());
  // The earlier lines must still be there, unchanged, at the start of the grown log.
  EXPECT_EQ(grown.substr(0, fresh.size()), fresh);
  EXPECT_EQ(ReadFile(cwd.path() / "jlink.log.1").size(), full.size());
}

}  // namespace
}  // namespace pelmo::test
