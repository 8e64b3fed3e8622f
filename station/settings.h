#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/station_files.h"

namespace pelmo::station {

/// How long the station waits for each thing; pelmo.toml's [timing] table.
struct Timing {
  std::chrono::milliseconds loaderTimeout{30000};  ///< timing.loader_timeout_ms: one loader run
  std::chrono::milliseconds firstPause{3000};      ///< timing.retry_pauses_ms[0]: before attempt 2
  std::chrono::milliseconds secondPause{6000};     ///< timing.retry_pauses_ms[1]: before attempt 3
  std::chrono::milliseconds formConnect{1000};     ///< timing.form_connect_ms
  std::chrono::milliseconds downloadConnect{2000}; ///< timing.download_connect_ms
  std::chrono::milliseconds receiveStall{30000};   ///< timing.receive_stall_ms: silence that ends a transfer
  std::chrono::milliseconds formTotal{60000};      ///< timing.form_total_ms: one form request, all in
  std::chrono::milliseconds downloadTotal{300000}; ///< timing.download_total_ms: one product download
};

/// How far the files the station appends to for ever may grow; pelmo.toml's [logs] table.
struct LogLimits {
  int maxMib = 10;  ///< logs.max_mib: a file is rotated before a session opens it once it holds this many MiB
  int keep = 3;     ///< logs.keep: full files kept beside it as FILE.1 (newest) ... FILE.keep
};

/// One lane of the station: a probe of its own and the device behind it; a `[[lane]]` table.
struct LaneSetting {
  std::string name;                    ///< lane.name; empty: none given
  std::optional<std::uint32_t> probe;  ///< lane.probe: the probe's USB serial number; unset: the default probe
  std::string gdbServer;               ///< lane.gdb_server: the lane's GDB server (probe.kind "gdb"); empty: none
};

/// A model of the catalogue and its GTIN-14; a `[[label.model]]` table.
struct LabelModel {
  std::string name;
  std::string gtin;
};

/// The UDI label printed for every verified unit; the [label] table.
struct LabelSettings {
  bool enabled = false;             ///< label.enabled
  std::string printer;              ///< label.printer: a CUPS queue; empty: the print server's default
  std::string lot;                  ///< label.lot; empty: the production date as YYMMDD
  double widthMm = 30;              ///< label.size_mm[0]
  double heightMm = 15;             ///< label.size_mm[1]
  std::vector<LabelModel> models;   ///< [[label.model]]: a model without one gets no label
};

/// The station's settings, read from "pelmo.toml" in the station folder.
struct Settings {
  std::string serverBaseUrl = "http://127.0.0.1:8058/";  ///< server.base_url, ends with "/"
  std::string caFile;                                    ///< server.ca_file; empty: the system's CAs
  std::string guestUser = "guest";                       ///< guest.user
  std::string guestPassword = "guest";                   ///< guest.password
  std::string probeDriver = "libjlinkarm.so";            ///< probe.driver: a bare name or a path
  /// probe.kind: "driver", the probe driver library; "gdb", a GDB server (OpenOCD, pyOCD, the probe
  /// vendor's, a probe that speaks the protocol itself) that the station's own client talks to.
  std::string probeKind = "driver";
  /// probe.gdb_server: "HOST:PORT" or a serial device ("/dev/ttyACM0"); a lane's gdb_server overrides it.
  std::string gdbServer;
  std::chrono::milliseconds gdbDeadline{3000};           ///< probe.gdb_deadline_ms: one exchange with the GDB server
  std::string testUser = "13800000000";                  ///< test.user, 11 digits
  std::string recordPath = "pelmo-records.sqlite";       ///< record.path, relative to the station folder
  /// record.url: the line's shared record, "postgresql://user@host:port/db"; empty: the file
  /// record.path. The password comes from PGPASSWORD or the password file (PGPASSFILE).
  std::string recordUrl;
  /// record.wait_ms: the deadline of each call on the record (a connection, a statement, a
  /// commit; a file's wait for another station's lock). A commit still waiting for the server's
  /// synchronous standby then is cancelled and counts as not written.
  std::chrono::milliseconds recordWait{10000};
  /// record.reconnect_ms: how long a station tries to reach the shared record again after its
  /// connection broke (a failover, a restart of the server) before a press fails; 0: no waiting.
  std::chrono::milliseconds recordReconnect{30000};
  /// record.reconnect_every_ms: the pause between two of those tries.
  std::chrono::milliseconds recordReconnectEvery{1000};
  bool verifyImages = true;                              ///< verify.images: read back every flashed byte
  bool chipEveryImage = true;                            ///< verify.chip_every_image: the chip read between images
  std::string dataDir;                                   ///< station.data_dir; empty: the station folder
  std::string configFile;                                ///< station.config: the settings file to read instead
  std::string stationName;                               ///< station.name: what the line calls it; empty: the host name
  std::string loaderBatch = "pelmo.sh";                  ///< loader.batch: the batch file run per attempt
  std::string openocdInterface = "cmsis-dap";            ///< loader.openocd_interface, for pelmo-openocd.sh
  int loaderNice = 5;                                    ///< loader.nice: the batch file's nice value above the station's, 0-19
  Timing timing;                                         ///< [timing]
  LogLimits logs;                                        ///< [logs]
  /// ui.start_key: a key that acts like a press of the burn button ("F5", "Space" ...), in the
  /// window's key notation; empty: none. The window checks that it names a key.
  std::string startKey;
  std::string language = "zh_CN";                        ///< ui.language: the window's, "zh_CN" or "en"
  double uiScale = 1.0;                                  ///< ui.scale: every font of the window times this, 0.5-3
  /// [[lane]] tables in order; none: one lane on the default probe. With two or more, each names
  /// its own probe (the driver keeps a selection for the whole process, so "the default probe"
  /// would be whichever another lane selected last).
  std::vector<LaneSetting> lanes;
  LabelSettings label;                                   ///< [label]
};

/// Outcome of reading the settings file.
struct SettingsResult {
  Settings settings;                  ///< the defaults where the file gives nothing
  std::string error;                  ///< empty on success; otherwise names the file and the line
  std::vector<std::string> warnings;  ///< keys and tables the station does not know
  std::string file;                   ///< the file read; empty when there was none (the defaults)
  [[nodiscard]] bool ok() const { return error.empty(); }
};

/// Reads the settings; a missing file gives the defaults, a malformed one an error naming its
/// line, an unknown key a warning naming it.
[[nodiscard]] SettingsResult LoadSettings(const std::filesystem::path& file);

/// Reads settings from text in memory; `name` stands for the file in messages.
[[nodiscard]] SettingsResult ParseSettings(std::string_view text, const std::string& name);

/// The settings of a station folder (ending with "/"): its "pelmo.toml", or, when that names
/// another file with station.config (an installed station names /etc/pelmo-station/pelmo.toml),
/// that file instead. A relative station.config is taken from the station folder; the file it
/// names may not send the station on to a third one.
[[nodiscard]] SettingsResult LoadStationSettings(const std::string& stationDir);

/// The data folder of an installed station whose programs are in `stationDir`
/// (".../usr/lib/pelmo-station/" gives ".../var/lib/pelmo-station/"); empty for any other folder.
[[nodiscard]] std::string InstalledDataDirOf(const std::string& stationDir);

/// The folder the station writes into, ending with "/": station.data_dir (a relative one taken
/// from the station folder), else the installed data folder for installed programs, else the
/// station folder itself.
[[nodiscard]] std::string DataDirOf(const std::string& stationDir, const Settings& settings);

/// The production record's file: record.path, a relative one taken from the data folder.
[[nodiscard]] std::string RecordPathOf(const std::string& stationDir, const Settings& settings);
/// The production record's file of a station whose data folder is `dataDir`.
[[nodiscard]] std::string RecordFileIn(const std::string& dataDir, const Settings& settings);

}  // namespace pelmo::station
