// Where an installed station and a station run from its build folder find their settings,
// templates and batch file, and where they write.
#include "station/station_paths.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "station/station.h"
#include "tests/support/temp_dir.h"

namespace pelmo::station {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// An installed layout in a temporary root: programs in usr/lib/pelmo-station, templates and batch
// files in usr/share/pelmo-station, settings in etc, the data folder in var/lib.
class InstalledLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string d : {"usr/lib/pelmo-station", "usr/share/pelmo-station", "etc/pelmo-station",
                                "var/lib/pelmo-station"}) {
      fs::create_directories(root.path() / d);
    }
    options.exeDir = root.dir() + "usr/lib/pelmo-station/";
    options.dataDir = root.dir() + "var/lib/pelmo-station/";
  }
  std::string Share() { return root.dir() + "usr/share/pelmo-station/"; }

  TempDir root{"pelmo root"};
  StationOptions options;
};

TEST_F(InstalledLayout, SettingsComeFromTheFileTheStationFolderNames) {
  const std::string etc = root.dir() + "etc/pelmo-station/pelmo.toml";
  WriteFile(options.exeDir + "pelmo.toml", "[station]\nconfig = \"" + etc + "\"\nstray = 1\n");
  WriteFile(etc, "[station]\ndata_dir = \"" + options.dataDir + "\"\n[loader]\nbatch = \"pelmo-openocd.sh\"\n");
  const SettingsResult r = LoadStationSettings(options.exeDir);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.file, etc);
  EXPECT_EQ(r.settings.loaderBatch, "pelmo-openocd.sh");
  EXPECT_EQ(DataDirOf(options.exeDir, r.settings), options.dataDir);
  EXPECT_EQ(RecordPathOf(options.exeDir, r.settings), options.dataDir + "pelmo-records.sqlite");
  ASSERT_EQ(r.warnings.size(), 1u);  // the station folder's file still warns
  EXPECT_NE(r.warnings[0].find("station.stray"), std::string::npos);

  // A relative station.config is taken from the station folder; the named file may not send the
  // station on, and a file that is not there is an error, not the defaults.
  struct Case {
    std::string config;
    std::string named;
    const char* error;
  };
  const Case cases[] = {
      {"../../../etc/pelmo-station/pelmo.toml", "[loader]\nbatch = \"x.sh\"\n", nullptr},
      {etc, "[station]\nconfig = \"" + etc + "\"\n", nullptr},
      {etc, "[station]\nconfig = \"/elsewhere.toml\"\n", "may only be given in the station folder"},
      {root.dir() + "etc/none.toml", "", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFile(options.exeDir + "pelmo.toml", "[station]\nconfig = \"" + c.config + "\"\n");
    if (!c.named.empty()) WriteFile(etc, c.named);
    const SettingsResult named = LoadStationSettings(options.exeDir);
    if (c.error) {
      EXPECT_NE(named.error.find(c.error), std::string::npos) << named.error;
    } else {
      EXPECT_TRUE(named.ok()) << named.error;
    }
  }
}

// Installed programs never write their own folder: settings without a data folder (one written
// from scratch, say) send them to the package's data folder, wherever the tree is unpacked.
TEST(StationFolder, InstalledProgramsWithoutADataFolderUseThePackagesOne) {
  const struct {
    const char* programs;
    const char* dataDir;
  } cases[] = {
      {"/usr/lib/pelmo-station/", "/var/lib/pelmo-station/"},
      {"/usr/lib/pelmo-station", "/var/lib/pelmo-station/"},
      {"/tmp/unpacked/usr/lib/pelmo-station/", "/tmp/unpacked/var/lib/pelmo-station/"},
      {"/opt/usr/lib/pelmo-station-old/", "/opt/usr/lib/pelmo-station-old/"},
      {"/home/eng/build/dev/station/", "/home/eng/build/dev/station/"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataDirOf(c.programs, Settings{}), c.dataDir) << c.programs;
  Settings named;
  named.dataDir = "/srv/pelmo";
  EXPECT_EQ(DataDirOf("/usr/lib/pelmo-station/", named), "/srv/pelmo/");
}

TEST(StationFolder, ABuildFolderStationWritesAndReadsItsOwnFolder) {
  TempDir dir{"pelmo station"};
  WriteFile(dir.path() / "pelmo.toml", "[record]\npath = \"r.sqlite\"\n");
  const SettingsResult r = LoadStationSettings(dir.dir());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(DataDirOf(dir.dir(), r.settings), dir.dir());
  EXPECT_EQ(RecordPathOf(dir.dir(), r.settings), dir.dir() + "r.sqlite");

  Settings relative;
  relative.dataDir = "data";
  relative.recordPath = "/srv/line/records.sqlite";
  EXPECT_EQ(DataDirOf(dir.dir(), relative), dir.dir() + "data/");
  EXPECT_EQ(RecordPathOf(dir.dir(), relative), "/srv/line/records.sqlite");

  // The station takes its data folder from the settings when it is given none.
  test::TempDir other{"pelmo data"};
  StationOptions options;
  options.exeDir = dir.dir();
  options.settings.dataDir = other.path().string();
  class NoUi final : public StationUi {
    void ClearLog() override {}
    void AppendLog(const std::string&) override {}
    void ShowMessage(const std::string&, const std::string&, BoxIcon) override {}
    void ShowAppMessage(const std::string&) override {}
    void CatalogueChanged(const std::vector<std::string>&, int) override {}
  } ui;
  const Station station(options, ui);
  EXPECT_EQ(station.dataDir(), other.dir());
  EXPECT_EQ(station.record().path(), other.dir() + "pelmo-records.sqlite");

  // A relative data folder: the station writes its record where the settings say, once.
  options.settings.dataDir = "data";
  const Station inData(options, ui);
  EXPECT_EQ(inData.record().path(), dir.dir() + "data/pelmo-records.sqlite");
  EXPECT_EQ(inData.record().path(), RecordPathOf(dir.dir(), options.settings));

  // A folder without a settings file runs on the defaults, and says it read none.
  TempDir bare{"pelmo bare"};
  const SettingsResult none = LoadStationSettings(bare.dir());
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.file, "");
}

TEST_F(InstalledLayout, FilesInUseNameWhatTheStationReadsAndWrites) {
  options.settings.lanes = {{"left", 58000101u, {}}, {"right", 58000102u, {}}};
  WriteFile(Share() + "foo.hex", "shipped");
  std::map<std::string, std::string> files;
  for (const FileInUse& f : FilesInUse(options)) files[f.what] = f.path;
  const std::map<std::string, std::string> expected{
      {"station folder", options.exeDir},
      {"batch file", options.exeDir + "pelmo.sh"},
      {"probe driver", "libjlinkarm.so"},
      {"ID template", Share() + "foo.hex"},
      {"parameter template", options.dataDir + "q58_parameters.hex"},
      {"data folder", options.dataDir},
      {"products", options.dataDir + "<model>.hex"},
      {"parameter image", options.dataDir + "dst_q58_parameters.hex"},
      {"lane 1 ID image", options.dataDir + "dst_foo.hex"},
      {"lane 1 loader logs", options.dataDir + "logs/"},
      {"lane 2 ID image", options.dataDir + "lanes/2/dst_foo.hex"},
      {"lane 2 loader logs", options.dataDir + "lanes/2/logs/"},
      {"record", options.dataDir + "pelmo-records.sqlite"},
      {"record journal", options.dataDir + "pelmo-records-pending.sqlite"},
      {"record journal note", options.dataDir + "pelmo-records-pending.sqlite.units"},
  };
  EXPECT_EQ(files, expected);
  options.settings.recordUrl = "postgresql://line@db/pelmo";
  files.clear();
  for (const FileInUse& f : FilesInUse(options)) files[f.what] = f.path;
  EXPECT_EQ(files.count("record"), 0u);
  EXPECT_EQ(files["record journal"], options.dataDir + "pelmo-records-pending.sqlite");
}

TEST_F(InstalledLayout, TemplatesAreTheDataFoldersFirstThenTheShippedOnes) {
  EXPECT_EQ(TemplatePath(options, "foo.hex"), options.dataDir + "foo.hex");  // none: named where looked first
  WriteFile(Share() + "foo.hex", "shipped");
  EXPECT_EQ(TemplatePath(options, "foo.hex"), Share() + "foo.hex");
  WriteFile(options.exeDir + "foo.hex", "beside the programs");
  EXPECT_EQ(TemplatePath(options, "foo.hex"), options.exeDir + "foo.hex");
  WriteFile(options.dataDir + "foo.hex", "the line's own");
  EXPECT_EQ(TemplatePath(options, "foo.hex"), options.dataDir + "foo.hex");
  EXPECT_EQ(DataPath(options, "dst_foo.hex"), options.dataDir + "dst_foo.hex");
}

TEST_F(InstalledLayout, TheBatchFileComesFromTheProgramsOrTheShareFolderNeverTheDataFolder) {
  options.settings.loaderBatch = "pelmo-openocd.sh";
  WriteFile(options.dataDir + "pelmo-openocd.sh", "#!/bin/sh\n");  // anyone in the group may write here
  EXPECT_EQ(BatchPath(options), options.exeDir + "pelmo-openocd.sh");  // none: named where looked first
  WriteFile(Share() + "pelmo-openocd.sh", "#!/bin/sh\n");
  EXPECT_EQ(BatchPath(options), Share() + "pelmo-openocd.sh");
  WriteFile(options.exeDir + "pelmo-openocd.sh", "#!/bin/sh\n");
  EXPECT_EQ(BatchPath(options), options.exeDir + "pelmo-openocd.sh");
  options.settings.loaderBatch = "/opt/line/flash it.sh";
  EXPECT_EQ(BatchPath(options), "/opt/line/flash it.sh");

  // A loader job: the image and its log in the data folder, the interface in the environment.
  options.settings.openocdInterface = "jlink";
  const loader::LoaderJob job = LoaderJobFor(options, "dst_foo.hex", std::chrono::milliseconds(1234));
  EXPECT_EQ(job.batchPath, "/opt/line/flash it.sh");
  EXPECT_EQ(job.hexPath, options.dataDir + "dst_foo.hex");
  EXPECT_EQ(job.logPath, options.dataDir + "logs/dst_foo.log");
  EXPECT_EQ(job.timeout, std::chrono::milliseconds(1234));
  EXPECT_EQ(job.environment, std::vector<std::string>{"PELMO_OPENOCD_INTERFACE=jlink"});
  EXPECT_EQ(job.niceness, 5);
}

}  // namespace
}  // namespace pelmo::station
