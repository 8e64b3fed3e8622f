/*
 * Checks how TOML text becomes station settings, and what an operator is told when it cannot. Text
 * goes in through ParseSettings, LoadSettings for one file, or LoadStationSettings for a folder
 * whose pelmo.toml can name a further file. The result carries the settings, an error and a list
 * of warnings: a misspelt name only warns, while a wrong type, range or shape is an error. The
 * table-driven tests compare messages by substring, so a row fixes the key, lane or line that must
 * be named and leaves the rest of the wording free.
 */
#include "station/settings.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace pelmo::station {
namespace {

// A missing file is no error: the result is ok and holds the built-in values. The default test
// user has 11 characters.
TEST(Settings, MissingFileGivesTheDefaults) {
  test::TempDir dir;
  const auto r = LoadSettings(dir.path() / "pelmo.toml");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.settings.probeDriver, "libjlinkarm.so");
  EXPECT_EQ(r.settings.testUser.size(), 11u);
}

// Sets six keys from four tables, each to a text that must come through unchanged, including the &
// in the password. Timing, logs, lanes and labels are covered by the tests further down.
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

// Keeps the example file in the source tree and the built-in defaults in step, field by field. A
// setting added to Settings needs its own line here, or the two can drift apart unnoticed.
TEST(Settings, ShippedExampleHoldsTheDefaults) {
  const auto r = LoadSettings(std::string(PELMO_SOURCE_DIR) + "/data/pelmo.toml");
  ASSERT_TRUE(r.ok()) << r.error;
  // An unknown name in the example would only warn, so without this check a misspelt key would
  // pass: its setting would silently keep the default and still compare equal.
  EXPECT_TRUE(r.warnings.empty());
  // Built without any file, so it holds the bare defaults. Comparing the file with it would still
  // pass if both changed together, which is why the literal values at the end of the test are
  // checked too.
  const Settings d;
  const Settings& s = r.settings;
  EXPECT_EQ(s.serverBaseUrl, d.serverBaseUrl);
  EXPECT_EQ(s.caFile, d.caFile);
  EXPECT_EQ(s.guestUser, d.guestUser);
  EXPECT_EQ(s.guestPassword, d.guestPassword);
  EXPECT_EQ(s.probeDriver, d.probeDriver);
  EXPECT_EQ(s.probeKind, d.probeKind);
  EXPECT_EQ(s.gdbServer, d.gdbServer);
  EXPECT_EQ(s.gdbDeadline, d.gdbDeadline);
  EXPECT_EQ(s.testUser, d.testUser);
  EXPECT_EQ(s.verifyImages, d.verifyImages);
  EXPECT_EQ(s.recordPath, d.recordPath);
  EXPECT_EQ(s.dataDir, d.dataDir);
  EXPECT_EQ(s.configFile, d.configFile);
  EXPECT_EQ(s.stationName, d.stationName);
  EXPECT_EQ(s.loaderBatch, d.loaderBatch);
  EXPECT_EQ(s.openocdInterface, d.openocdInterface);
  EXPECT_EQ(s.loaderNice, d.loaderNice);
  EXPECT_EQ(s.uiScale, d.uiScale);
  EXPECT_EQ(s.timing.loaderTimeout, d.timing.loaderTimeout);
  EXPECT_EQ(s.timing.firstPause, d.timing.firstPause);
  EXPECT_EQ(s.timing.secondPause, d.timing.secondPause);
  EXPECT_EQ(s.timing.formConnect, d.timing.formConnect);
  EXPECT_EQ(s.timing.downloadConnect, d.timing.downloadConnect);
  EXPECT_EQ(s.timing.receiveStall, d.timing.receiveStall);
  EXPECT_EQ(s.timing.formTotal, d.timing.formTotal);
  EXPECT_EQ(s.timing.downloadTotal, d.timing.downloadTotal);
  EXPECT_EQ(s.logs.maxMib, d.logs.maxMib);
  EXPECT_EQ(s.logs.keep, d.logs.keep);
  EXPECT_EQ(s.label.enabled, d.label.enabled);
  EXPECT_EQ(s.label.printer, d.label.printer);
  EXPECT_EQ(s.label.lot, d.label.lot);
  EXPECT_EQ(s.label.widthMm, d.label.widthMm);
  EXPECT_EQ(s.label.heightMm, d.label.heightMm);
  // The shipped values are the station's own.
  EXPECT_EQ(d.timing.loaderTimeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(d.timing.firstPause, std::chrono::milliseconds(3000));
  EXPECT_EQ(d.timing.secondPause, std::chrono::milliseconds(6000));
  EXPECT_EQ(d.loaderNice, 5);
  EXPECT_EQ(d.uiScale, 1.0);
  EXPECT_EQ(d.recordReconnect, std::chrono::milliseconds(30000));
  EXPECT_EQ(d.recordReconnectEvery, std::chrono::milliseconds(1000));
  EXPECT_EQ(d.recordWait, std::chrono::milliseconds(10000));
}

// Rows with an error put 0 in both value columns as filler; the loop leaves them before those
// columns are read.
TEST(Settings, LoaderNiceAndWindowScale) {
  struct Case {
    const char* content;
    int nice;      // expected loader.nice when read
    double scale;  // expected ui.scale when read
    const char* error;
  };
  // The rows sit at the edges: nice accepts 0 and 19 and refuses -1 and 20, and a scale of 0.4 or
  // 3.5 is out of range. A whole number such as 2 is accepted as a scale. NaN has its own row
  // because every ordered comparison with it is false, so a plain "below minimum or above maximum"
  // test would let it through.
  const Case cases[] = {
      {"[loader]\nnice = 0\n[ui]\nscale = 1.25\n", 0, 1.25, nullptr},
      {"[loader]\nnice = 19\n[ui]\nscale = 2\n", 19, 2.0, nullptr},
      {"[loader]\nnice = 20\n", 0, 0, "loader.nice"},
      {"[loader]\nnice = -1\n", 0, 0, "loader.nice"},
      {"[loader]\nnice = \"5\"\n", 0, 0, "loader.nice"},
      {"[ui]\nscale = 0.4\n", 0, 0, "ui.scale"},
      {"[ui]\nscale = 3.5\n", 0, 0, "ui.scale"},
      {"[ui]\nscale = \"big\"\n", 0, 0, "ui.scale"},
      {"[ui]\nscale = nan\n", 0, 0, "ui.scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto r = ParseSettings(c.content, "pelmo.toml");
    if (c.error) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.settings.loaderNice, c.nice);
    // Exact comparison of doubles works here because 1.25 and 2.0 have exact binary forms. A row
    // with a scale such as 1.1 would depend on both sides rounding alike.
    EXPECT_EQ(r.settings.uiScale, c.scale);
  }
}

// The two retry pauses are told apart only by their position in the array: 10 becomes the first
// pause and 20 the second.
TEST(Settings, TimingVerifyAndLogLimitsAreRead) {
  const auto r = ParseSettings("[timing]\nloader_timeout_ms = 120000\nretry_pauses_ms = [10, 20]\n"
                               "form_total_ms = 500\n[verify]\nimages = false\n[logs]\nmax_mib = 1\nkeep = 0\n",
                               "pelmo.toml");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.settings.timing.loaderTimeout, std::chrono::milliseconds(120000));
  EXPECT_EQ(r.settings.timing.firstPause, std::chrono::milliseconds(10));
  EXPECT_EQ(r.settings.timing.secondPause, std::chrono::milliseconds(20));
  EXPECT_EQ(r.settings.timing.formTotal, std::chrono::milliseconds(500));
  EXPECT_FALSE(r.settings.verifyImages);
  EXPECT_EQ(r.settings.logs.maxMib, 1);
  // Zero is a valid count here, the lower end of the range 0 to 20, and must not be taken for "not
  // given".
  EXPECT_EQ(r.settings.logs.keep, 0);

  const auto record = ParseSettings("[record]\nreconnect_ms = 0\nreconnect_every_ms = 250\nwait_ms = 2500\n", "pelmo.toml");
  ASSERT_TRUE(record.ok()) << record.error;
  // A reconnect time of 0 is accepted, while the interval and the wait must be at least 100 ms, as
  // the rows of UnknownNamesWarnWrongShapesFail show.
  EXPECT_EQ(record.settings.recordReconnect, std::chrono::milliseconds(0));
  EXPECT_EQ(record.settings.recordReconnectEvery, std::chrono::milliseconds(250));
  EXPECT_EQ(record.settings.recordWait, std::chrono::milliseconds(2500));
}

// Letters from U+00A1 to U+0499 where a blank may stand: toml++ 3.3.0 has no entry for them in
// its blank table (the fuzz target found it), and the station relies on them being no blanks.
TEST(Settings, LettersWhereABlankMayStandAreNoBlanks) {
  struct Case {
    const char* content;
    const char* error;     // part of the error; null: read
    const char* password;  // guest.password when read
  };
  // The first two rows put a letter where only a blank could stand: U+011F after a bare key and
  // U+00E9 after a closed string. Both must be syntax errors on that line. In the third, the
  // backslash at the line end swallows the newline and the two blanks after it but must stop at
  // the letter U+0416, so the password is "p", that letter and "w".
  const Case cases[] = {
      {"r \xC4\x9F", "pelmo.toml:1", nullptr},
      {"[guest]\npassword = \"p\" \xC3\xA9\n", "pelmo.toml:2", nullptr},
      {"[guest]\npassword = \"\"\"p\\\n  \xD0\x96w\"\"\"\n", nullptr, "p\xD0\x96w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto r = ParseSettings(c.content, "pelmo.toml");
    if (c.error) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    } else {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.settings.guestPassword, c.password);
    }
  }
}

// A name nobody knows leaves the result ok and adds exactly one warning; a known name with a bad
// value is an error. A password inside the record URL lies between the two: the file is accepted,
// but with a warning.
TEST(Settings, UnknownNamesWarnWrongShapesFail) {
  struct Case {
    const char* content;
    const char* error;    // part of the error; null: no error
    const char* warning;  // part of the one warning; null: none
  };
  // Where a message gives a range, the row lies just outside it or breaks its type: max_mib runs
  // from 1 to 1024, so 0 fails, and 10.5 fails as no whole number. Rows with two nulls must pass
  // in silence, such as the URL with two hosts and a query. The last row shows that
  // probe.gdb_server may be left out when the lane brings its own server.
  const Case cases[] = {
      {"[server]\nbase_urll = \"x\"\n", nullptr, "server.base_urll"},
      {"[sever]\nbase_url = \"x\"\n", nullptr, "[sever]"},
      {"colour = 1\n", nullptr, "colour"},
      {"server = \"http://x/\"\n", "server must be a table", nullptr},
      {"[timing]\nretry_pauses_ms = [1]\n", "retry_pauses_ms", nullptr},
      {"[timing]\nloader_timeout_ms = -1\n", "loader_timeout_ms", nullptr},
      {"[timing]\nloader_timeout_ms = \"30s\"\n", "loader_timeout_ms", nullptr},
      {"[verify]\nimages = 1\n", "verify.images", nullptr},
      {"[logs]\nmax_mib = 0\n", "logs.max_mib must be a whole number from 1 to 1024", nullptr},
      {"[logs]\nmax_mib = 10.5\n", "logs.max_mib", nullptr},
      {"[logs]\nkeep = -1\n", "logs.keep must be a whole number from 0 to 20", nullptr},
      {"[station]\ndata_dir = 1\n", "station.data_dir", nullptr},
      {"[loader]\nbatch = \"\"\n", "loader.batch", nullptr},
      {"[loader]\nopenocd_interface = \"jlink [exit]\"\n", "loader.openocd_interface", nullptr},
      {"[loader]\nopenocd_interface = \"../jlink\"\n", "loader.openocd_interface", nullptr},
      {"[loader]\nbatsh = \"x.sh\"\n", nullptr, "loader.batsh"},
      {"[record]\nurl = \"db.example:5432\"\n", "record.url", nullptr},
      {"[record]\nurl = \"postgresql://line@db:5432/pelmo\"\n", nullptr, nullptr},
      {"[record]\nurl = \"postgresql://line:pa55word@db:5432/pelmo\"\n", nullptr, "holds a password"},
      {"[record]\nurl = \"postgres://line@db/pelmo?password=pa55word\"\n", nullptr, "PGPASSWORD"},
      {"[record]\nurl = \"postgresql://line@db1:5432,db2:5432/pelmo?target_session_attrs=read-write\"\n", nullptr, nullptr},
      {"[record]\nreconnect_ms = -1\n", "record.reconnect_ms must be a number of milliseconds", nullptr},
      {"[record]\nreconnect_every_ms = 0\n", "record.reconnect_every_ms must be at least 100", nullptr},
      {"[record]\nwait_ms = 0\n", "record.wait_ms must be at least 100", nullptr},
      // Texts that reach log lines and boxes hold no control characters; a password may.
      {"[server]\nbase_url = \"http://x/\\r\\n\"\n", "server.base_url must not hold control characters", nullptr},
      {"[station]\ndata_dir = \"/data\\tx\"\n", "station.data_dir must not hold control characters", nullptr},
      {"[loader]\nbatch = \"pelmo.sh\\n\"\n", "loader.batch", nullptr},
      {"[record]\nurl = \"postgresql://line@db/pelmo\\u007f\"\n", "record.url must not hold control", nullptr},
      {"[guest]\npassword = \"a\\tb\"\n", nullptr, nullptr},
      {"[probe]\nkind = \"openocd\"\n", "probe.kind must be \"driver\" (the probe driver library) or \"gdb\"", nullptr},
      {"[probe]\nkind = \"gdb\"\n", "probe.gdb_server must be given when probe.kind is \"gdb\"", nullptr},
      {"[probe]\nkind = \"gdb\"\ngdb_server = \"127.0.0.1:3333\"\ngdb_deadline_ms = 10\n",
       "probe.gdb_deadline_ms must be at least 50", nullptr},
      {"[probe]\nkind = \"gdb\"\n[[lane]]\ngdb_server = \"127.0.0.1:3333\"\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto r = ParseSettings(c.content, "pelmo.toml");
    if (c.error) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    } else {
      EXPECT_TRUE(r.ok()) << r.error;
    }
    // Runs for error rows as well, so a row without an expected warning also demands that a
    // refused file adds none.
    if (c.warning) {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_NE(r.warnings[0].find(c.warning), std::string::npos) << r.warnings[0];
      // Checked for each warning, though it matters for the two rows whose URL holds this
      // password: the warning may say that there is one but must not repeat it.
      EXPECT_EQ(r.warnings[0].find("pa55word"), std::string::npos) << r.warnings[0];
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
  }
}

}  // namespace
}  // namespace pelmo::station

namespace pelmo::station {
namespace {

// Lanes are counted from 1 in messages, with the name added in brackets when the lane has one. The
// rows cover which probe or server a lane may have, when it may be left out, and what may not be
// shared.
TEST(Settings, LaneTables) {
  struct Case {
    const char* name;
    const char* content;
    const char* error;  // a part of the error; empty: read without one
    // Expected name, probe serial and GDB server of each lane, in file order. Error rows leave the
    // list empty and it is not looked at.
    std::vector<LaneSetting> lanes;
  };
  const Case cases[] = {
      {"none: one lane on the default probe", "[probe]\ndriver = \"x.so\"\n", "", {}},
      {"one lane without a probe", "[[lane]]\nname = \"A\"\n", "", {{"A", std::nullopt, {}}}},
      {"lanes in order",
       "[[lane]]\nprobe = 58000002\nname = \"left\"\n[[lane]]\nprobe = 4294967295\n",
       "",
       {{"left", 58000002u, {}}, {"", 4294967295u, {}}}},
      {"probe as text", "[[lane]]\nprobe = \"58000002\"\n", "lane 1: probe must be the probe's serial number", {}},
      {"negative probe", "[[lane]]\nprobe = 58000002\n[[lane]]\nname = \"B\"\nprobe = -1\n",
       "lane 2 (\"B\"): probe must be", {}},
      {"probe beyond 32 bits", "[[lane]]\nprobe = 4294967296\n", "lane 1: probe must be", {}},
      {"duplicated probe", "[[lane]]\nprobe = 7\nname = \"A\"\n[[lane]]\nprobe = 8\n[[lane]]\nprobe = 7\n",
       "lane 3: probe 7 is already the probe of lane 1 (\"A\") (line 7)", {}},
      {"several lanes, one without a probe", "[[lane]]\nprobe = 7\n[[lane]]\nname = \"B\"\n",
       "lane 2 (\"B\"): probe must be given when several lanes are listed", {}},
      {"name not a text", "[[lane]]\nprobe = 7\nname = 3\n", "lane 1: name must be a text", {}},
      {"lane as a plain table", "[lane]\nprobe = 7\n", "lane must be written as [[lane]] tables", {}},
      // A name that reaches every log line of its lane may not forge or hide lines there.
      {"name with a line break", "[[lane]]\nprobe = 7\nname = \"L1\\n[L2] 通过\"\n",
       "lane 1: name must not hold control characters", {}},
      {"name with a NUL", "[[lane]]\nprobe = 7\nname = \"L1\\u0000x\"\n", "lane 1: name must not hold control", {}},
      {"name with an escape", "[[lane]]\nprobe = 7\nname = \"\\u001b[2KL1\"\n", "lane 1: name must not hold control", {}},
      // Through GDB servers: a server per lane instead of a probe serial, never one for two lanes.
      {"GDB lanes", "[probe]\nkind = \"gdb\"\n[[lane]]\ngdb_server = \"127.0.0.1:3333\"\n[[lane]]\ngdb_server = \"/dev/ttyACM0\"\n",
       "", {{"", std::nullopt, "127.0.0.1:3333"}, {"", std::nullopt, "/dev/ttyACM0"}}},
      {"GDB lanes, one without a server",
       "[probe]\nkind = \"gdb\"\ngdb_server = \"h:1\"\n[[lane]]\ngdb_server = \"h:2\"\n[[lane]]\nprobe = 7\n",
       "lane 2: gdb_server must be given when several lanes are listed and probe.kind is \"gdb\" (line 6)", {}},
      {"GDB server of two lanes", "[[lane]]\ngdb_server = \"h:2\"\n[[lane]]\nname = \"B\"\ngdb_server = \"h:2\"\n",
       "lane 2 (\"B\"): gdb_server h:2 is already the GDB server of lane 1 (line 5)", {}},
      {"driver lanes given only GDB servers", "[[lane]]\ngdb_server = \"h:1\"\n[[lane]]\ngdb_server = \"h:2\"\n",
       "lane 1: probe must be given when several lanes are listed", {}},
      {"GDB server with a line break", "[[lane]]\ngdb_server = \"h:1\\nx\"\n", "lane 1: gdb_server must be", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsResult r = ParseSettings(c.content, "pelmo.toml");
    // Success is marked by an empty text here, not by a null pointer as in the tables above, so a
    // new row must use "" and never nullptr.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error;
      // The count has to match before the loop indexes both lists. With no lane table the list
      // stays empty; no default lane is filled in.
      ASSERT_EQ(r.settings.lanes.size(), c.lanes.size());
      for (std::size_t i = 0; i < c.lanes.size(); ++i) {
        EXPECT_EQ(r.settings.lanes[i].name, c.lanes[i].name);
        EXPECT_EQ(r.settings.lanes[i].probe, c.lanes[i].probe);
        EXPECT_EQ(r.settings.lanes[i].gdbServer, c.lanes[i].gdbServer);
      }
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
  // An unknown key of a lane is a warning, as elsewhere.
  const SettingsResult r = ParseSettings("[[lane]]\nprobe = 7\nspeed = 4000\n", "pelmo.toml");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.warnings.size(), 1u);
  // The warning names the lane as well as the key, so a typo can be found when several lanes are
  // listed.
  EXPECT_NE(r.warnings[0].find("lane 1: speed"), std::string::npos) << r.warnings[0];
}

// Covers the label table and its list of models. Every error must name the key, and for a model
// also its position, counted from 1.
TEST(Settings, LabelTable) {
  struct Case {
    const char* name;
    const char* content;
    const char* error;  // a part of the error; empty: read without one
  };
  // The GTIN check digit weights the first 13 digits 3, 1, 3 and so on from the left. For
  // 0950600013435 that gives 9 + 15 + 18 + 3 + 3 + 12 + 3 + 15 = 78, and 2 more reach 80, so the
  // last digit must be 2 and the row ending in 3 fails. A 13-digit number is refused, not padded,
  // and a TOML number is refused too, as it could not keep a leading zero. The long lot has 21
  // characters.
  const Case cases[] = {
      {"every key",
       "[label]\nenabled = true\nprinter = \"labels\"\nlot = \"L2026A\"\nsize_mm = [40, 20.5]\n"
       "[[label.model]]\nname = \"Q58A\"\ngtin = \"09506000134352\"\n"
       "[[label.model]]\nname = \"Q58B\"\ngtin = \"04012345000016\"\n",
       ""},
      {"wrong check digit", "[[label.model]]\nname = \"Q58A\"\ngtin = \"09506000134353\"\n",
       "label.model 1 (\"Q58A\"): GTIN 09506000134353 has a wrong check digit (3, should be 2) (line 3)"},
      {"GTIN-13", "[[label.model]]\nname = \"Q58A\"\ngtin = \"9506000134352\"\n", "must be 14 digits"},
      {"GTIN as a number", "[[label.model]]\nname = \"Q58A\"\ngtin = 9506000134352\n", "gtin must be a text"},
      {"model without a name", "[[label.model]]\ngtin = \"09506000134352\"\n", "label.model 1: name must be"},
      {"model twice",
       "[[label.model]]\nname = \"A\"\ngtin = \"09506000134352\"\n[[label.model]]\nname = \"A\"\n"
       "gtin = \"09506000134352\"\n",
       "label.model 2: model \"A\" is listed twice"},
      {"lot with a blank", "[label]\nlot = \"L 1\"\n", "label.lot"},
      {"lot of 21", "[label]\nlot = \"ABCDEFGHIJKLMNOPQRSTU\"\n", "label.lot"},
      {"one size", "[label]\nsize_mm = [30]\n", "label.size_mm must be [width, height]"},
      {"size zero", "[label]\nsize_mm = [30, 0]\n", "label.size_mm"},
      {"printer with a slash", "[label]\nprinter = \"a/b\"\n", "label.printer"},
      {"enabled as text", "[label]\nenabled = \"yes\"\n", "label.enabled must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SettingsResult r = ParseSettings(c.content, "pelmo.toml");
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_TRUE(r.warnings.empty());
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
  }
  // Parses the first row again to look at its values, so the row with every key must stay at the
  // top of the table.
  const SettingsResult r = ParseSettings(cases[0].content, "pelmo.toml");
  const LabelSettings& l = r.settings.label;
  EXPECT_TRUE(l.enabled);
  EXPECT_EQ(l.printer, "labels");
  EXPECT_EQ(l.lot, "L2026A");
  // A whole number and a fraction may stand side by side in size_mm: 40 is read as a width just as
  // 20.5 is read as a height.
  EXPECT_EQ(l.widthMm, 40);
  EXPECT_EQ(l.heightMm, 20.5);
  ASSERT_EQ(l.models.size(), 2u);
  // Models keep the order of the file, so the second table is at index 1.
  EXPECT_EQ(l.models[1].name, "Q58B");
  EXPECT_EQ(l.models[1].gtin, "04012345000016");
}

}  // namespace
}  // namespace pelmo::station

namespace pelmo::station {
namespace {

// Characters that break a line or turn text around where Unicode is read (a log viewer, the
// window, a label): refused in every text that is shown, naming the key; plain Chinese and
// accented letters, which share their leading bytes, are kept.
TEST(Settings, UnicodeLineBreaksAndDirectionControlsAreRefusedNamingTheKey) {
  // Each of these 15 characters is tried in each of the 8 keys below. They are written as TOML
  // escapes, so the parser turns them into the real character first and the check has to work on
  // the decoded text, not on the file's bytes.
  const struct {
    const char* what;
    const char* escaped;  // as a TOML escape inside a basic string
  } characters[] = {
      {"NEL", "\\u0085"},       {"line separator", "\\u2028"}, {"paragraph separator", "\\u2029"},
      {"LRE", "\\u202A"},       {"RLE", "\\u202B"},            {"PDF", "\\u202C"},
      {"LRO", "\\u202D"},       {"RLO", "\\u202E"},            {"LRI", "\\u2066"},
      {"RLI", "\\u2067"},       {"FSI", "\\u2068"},            {"PDI", "\\u2069"},
      {"LRM", "\\u200E"},       {"RLM", "\\u200F"},            {"ALM", "\\u061C"},
  };
  // The tested character is put between before and after, at the end of a text that is valid
  // without it, so a refusal can come only from that character. The row for lane 2 needs a
  // complete first lane, with probes in both, or the missing probe would be an error of its own.
  const struct {
    const char* before;  // the settings up to the text's opening quote
    const char* after;   // from its closing quote on
    const char* key;     // how the error names it
  } keys[] = {
      {"[server]\nbase_url = \"http://x/", "\"\n", "server.base_url"},
      {"[station]\ndata_dir = \"/data", "\"\n", "station.data_dir"},
      {"[probe]\ndriver = \"libjlinkarm.so", "\"\n", "probe.driver"},
      {"[record]\nurl = \"postgresql://line@db/pelmo", "\"\n", "record.url"},
      {"[[lane]]\nprobe = 7\nname = \"L1", "\"\n", "lane 1: name"},
      {"[[lane]]\nprobe = 7\n[[lane]]\nprobe = 8\nname = \"L2", "\"\n", "lane 2: name"},
      {"[label]\nprinter = \"labels", "\"\n", "label.printer"},
      {"[[label.model]]\ngtin = \"09506000134352\"\nname = \"Q58A", "\"\n", "label.model 1: name"},
  };
  for (const auto& k : keys) {
    for (const auto& c : characters) {
      SCOPED_TRACE(std::string(k.key) + " with " + c.what);
      const SettingsResult r = ParseSettings(std::string(k.before) + c.escaped + k.after, "pelmo.toml");
      ASSERT_FALSE(r.ok());
      // The key is part of the compared text, so a refusal that blames another key fails the test.
      EXPECT_NE(r.error.find(std::string(k.key) + " must not hold control characters"), std::string::npos) << r.error;
    }
    // Neighbours of the refused characters in UTF-8 (same leading bytes) are ordinary letters.
    for (const char* fine : {"\\u00E9", "\\u2027", "\\u202F", "\\u2065", "\\u206A", "\\u200D", "\\u061B", "通过"}) {
      // Six of these lie directly beside a refused character: U+2027 before U+2028, U+202F after
      // U+202E, U+2065 before U+2066, U+206A after U+2069, U+200D before U+200E and U+061B before
      // U+061C. A range that is one too wide at any of these ends fails here.
      SCOPED_TRACE(std::string(k.key) + " with " + fine);
      const SettingsResult r = ParseSettings(std::string(k.before) + fine + k.after, "pelmo.toml");
      EXPECT_TRUE(r.ok()) << r.error;
    }
  }
}

// Every settings file is opened without blocking and read only when it is a regular file: a FIFO
// as station.config hung `settings` and `doctor`.
TEST(Settings, ASettingsFileThatIsNoRegularFileIsRefusedAtOnce) {
  test::TempDir dir;
  // This path ends with a separator, so file names are simply appended to it.
  const std::string station = dir.dir();
  const std::string fifo = station + "station.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((station + "folder.toml").c_str(), 0700), 0);
  // Each of these would go wrong in its own way if simply opened and read: a FIFO blocks the open
  // until a writer comes, a folder opens but cannot be read, and /dev/zero never reaches an end.
  // If the check is lost, this test may therefore hang instead of reporting a failure.
  const struct {
    const char* name;
    std::string config;  // station.config
    const char* why;
  } cases[] = {
      {"a FIFO without a writer", fifo, "is a FIFO, not a regular file"},
      {"a folder", station + "folder.toml", "is a folder, not a regular file"},
      {"a character device", "/dev/zero", "is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case: pelmo.toml itself stays a regular file and only the file it points
    // to is of the wrong kind. The error must then name that second file, not pelmo.toml.
    test::WriteFile(station + "pelmo.toml", "[station]\nconfig = \"" + c.config + "\"\n");
    const SettingsResult r = LoadStationSettings(station);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find(c.config + ": " + c.why), std::string::npos) << r.error;
  }
  // The station folder's own pelmo.toml the same.
  std::filesystem::remove(station + "pelmo.toml");
  // mkfifo fails when the name is already taken, so the regular file of the last case has to be
  // removed first.
  ASSERT_EQ(::mkfifo((station + "pelmo.toml").c_str(), 0600), 0);
  const SettingsResult r = LoadStationSettings(station);
  EXPECT_NE(r.error.find(station + "pelmo.toml: is a FIFO, not a regular file"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace pelmo::station
