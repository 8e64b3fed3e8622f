#include "station/settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace pelmo::station {
namespace {

TEST(Settings, MissingFileGivesTheDefaults) {
  test::TempDir dir;
  const auto r = LoadSettings(dir.path() / "pelmo.toml");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.settings.probeDriver, "libjlinkarm.so");
  EXPECT_EQ(r.settings.testUser.size(), 11u);
}

TEST(Settings, ReadsEveryKey) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "pelmo.toml",
                  "[server]\nbase_url = \"https://srv.example:8443/\"\nca_file = \"ca.pem\"\n"
                  "[guest]\nuser = \"g\"\npassword = \"p&w\"\n"
                  "[probe]\ndriver = \"/opt/x/libjlinkarm.so\"\n[test]\nuser = \"12345678901\"\n");
  const auto r = LoadSettings(dir.path() / "pelmo.toml");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.settings.serverBaseUrl, "https://srv.example:8443/");
  EXPECT_EQ(r.settings.caFile, "ca.pem");
  EXPECT_EQ(r.settings.guestUser, "g");
  EXPECT_EQ(r.settings.guestPassword, "p&w");
  EXPECT_EQ(r.settings.probeDriver, "/opt/x/libjlinkarm.so");
  EXPECT_EQ(r.settings.testUser, "12345678901");
}

TEST(Settings, MalformedFileNamesTheLine) {
  struct Case {
    const char* content;
    const char* mentions;
  };
  const Case cases[] = {
      {"[server]\nbase_url = \"x\"\nbroken line\n", ":3"},
      {"[probe]\n\ndriver = 5\n", "line 3"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::WriteFile(dir.path() / "pelmo.toml", c.content);
    const auto r = LoadSettings(dir.path() / "pelmo.toml");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << r.error;
  }
}

TEST(Settings, ShippedExampleIsValid) {
  const auto r = LoadSettings(std::string(PELMO_SOURCE_DIR) + "/data/pelmo.toml");
  EXPECT_TRUE(r.ok()) << r.error;
}

}  // namespace
}  // namespace pelmo::station
