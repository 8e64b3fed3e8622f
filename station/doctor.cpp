// The station's set-up checked piece by piece, for `pelmo-cli doctor`.
#include "station/doctor.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "params/text_lines.h"
#include "platform/regular_file.h"
#include "platform/shared_folder.h"
#include "probe/jlink_driver.h"
#include "probe/probe_session.h"
#include "record/record.h"
#include "station/id_record.h"
#include "station/journal.h"
#include "station/link_texts.h"
#include "station/station.h"
#include "station/station_files.h"
#include "text/intel_hex.h"
#include "text/split_text.h"
#include "text/utf8_text.h"

namespace pelmo::station {
namespace {

namespace fs = std::filesystem;

// The folder itself, or the nearest folder above it that exists (where it would be made).
std::string ExistingFolder(std::string path) {
  // Climbs one level per round until a folder exists. For "/srv/pelmo/data/" the first round
  // merely drops the trailing slash, the next gives "/srv/pelmo", and so on. A relative path with
  // no existing part ends as an empty string, so callers test for that. With the error code
  // passed, a folder that cannot be examined counts as not there instead of throwing.
  std::error_code ec;
  while (!path.empty() && !fs::is_directory(path, ec)) {
    const std::string parent = fs::path(path).lexically_normal().parent_path().string();
    // The root is its own parent; without this stop a root that cannot be read would loop for
    // ever.
    if (parent == path) break;
    path = parent;
  }
  return path;
}

std::string GroupName(gid_t gid) {
  // A group id without an entry in the group database is shown as its number. The name is copied
  // at once because getgrgid may reuse its storage on the next call.
  const group* g = ::getgrgid(gid);
  return g ? std::string(g->gr_name) : std::to_string(gid);
}

std::string Octal(mode_t mode) {
  char text[8];
  // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky: 042775
  // becomes "2775", 040755 becomes "0755". At most four digits remain, so the buffer is large
  // enough.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A plain reinstall leaves a deleted configuration file deleted, because dpkg takes the deletion
// as the user's choice; force-confmiss makes it put the file back.
constexpr const char* kRestoreSettings =
    "sudo apt-get install --reinstall -o Dpkg::Options::=--force-confmiss pelmo-station";

// Templates come with the programs: the package puts them back, a build folder copies them.
std::string TemplateStep(const Station& station, const char* name) {
  if (!InstalledDataDirOf(station.options().exeDir).empty()) return "sudo apt-get install --reinstall pelmo-station";
  return std::string("cmake --build (it copies ") + name + " into the station folder)";
}

std::string UserName() {
  const passwd* user = ::getpwuid(::geteuid());
  // Without a passwd entry the text "$USER" goes into the printed command as it is, for the shell
  // to fill in when the command is run.
  return user ? std::string(user->pw_name) : std::string("$USER");
}

// A file or folder this user may not write, whose group may: the user is not in that group yet.
std::optional<std::string> GroupToJoin(const std::string& path) {
  const auto group = platform::GroupThatWrites(path);
  // Nothing is returned when no group has write access or the user is already in it. Joining a
  // group would not help then, and the callers go on to their other explanations.
  if (!group || platform::InGroup(*group)) return std::nullopt;
  return group;
}

std::string JoinGroupStep(const std::string& group) {
  // The new login is part of the step because running sessions keep the groups they were started
  // with.
  return "sudo adduser " + UserName() + " " + group + ", then log out and in again";
}

Check DataFolderCheck(const std::string& dataDir) {
  // Starts as failed, so each early return below reports a failure unless it has set passed first.
  Check c{"data folder", false, dataDir};
  std::error_code ec;
  if (!fs::is_directory(dataDir, ec)) {
    const std::string above = ExistingFolder(dataDir);
    // A missing folder is no failure as long as its nearest existing ancestor can be written,
    // since PrepareDataFolder makes all missing levels.
    c.passed = !above.empty() && ::access(above.c_str(), W_OK) == 0;
    c.detail += c.passed ? ": not there yet; the first start makes it (in " + above + ")"
                         : ": not there, and " + above + " does not let this user make it";
    // The leading 2 in mode 2775 is the setgid bit: files made in the folder take its group
    // instead of their maker's own, which lets the operators share them.
    c.next = "sudo install -d -g pelmo -m 2775 " + dataDir + ", or set station.data_dir";
    return c;
  }
  // Writable as the station writes: a file made and removed again.
  std::string probe = dataDir + ".pelmo-doctor-XXXXXX";
  // mkstemp replaces the X's in the string itself, so afterwards it holds the real file name that
  // unlink needs. The name is joined without a separator: dataDir must end with "/" or the test
  // file would land beside the folder.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    // Copied before the group lookup, whose system calls may change errno.
    const std::string why = std::strerror(errno);
    if (const auto group = GroupToJoin(dataDir)) {
      c.detail += ": not in group " + *group + ", which may write here (" + why + ")";
      c.next = JoinGroupStep(*group);
      return c;
    }
    c.detail += ": this user cannot write here (" + why + ")";
    c.next = "sudo chgrp pelmo " + dataDir + " && sudo chmod 2775 " + dataDir + ", or set station.data_dir";
    return c;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  struct stat st {};
  if (::stat(dataDir.c_str(), &st) != 0) {
    c.detail += ": " + std::string(std::strerror(errno));
    return c;
  }
  // The other operators of the line write here too, through the folder's group.
  if ((st.st_mode & S_IWGRP) == 0) {
    c.detail += ": writable by this user, not by its group " + GroupName(st.st_gid) + " (mode " + Octal(st.st_mode) + ")";
    // The s sets the setgid bit along with group access. The test above looks at group write
    // alone, so mode 0775 passes as well as 2775, while 2755 fails.
    c.next = "chmod g+rwxs " + dataDir;
    return c;
  }
  c.passed = true;
  c.detail += ": writable by this user and by the group " + GroupName(st.st_gid) + " (mode " + Octal(st.st_mode) + ")";
  return c;
}

Check RecordCheck(const Station& station) {
  Check c{"record", false, station.record().name()};
  const std::string location = station.record().location();
  // The read comes first because a record that does not exist yet is a pass; the access tests
  // below would take the missing file for one that cannot be written.
  const auto opened = station.record().Read();
  if (opened.absent) {
    c.passed = true;
    c.detail += ": not there yet; the first burn makes it";
    return c;
  }
  if (!record::IsDatabaseUrl(location)) {
    // SQLite words a record this user may not write as a read-only database: the cause is the group.
    const std::string folder = fs::path(location).parent_path().string();
    // The folder counts as well as the file: SQLite makes its journal files beside the database,
    // so write access to the database file alone is not enough.
    for (const std::string& path : {location, folder}) {
      if (::access(path.c_str(), W_OK) == 0) continue;
      // When joining a group would not help, the loop goes on, and the result of the read above
      // decides.
      if (const auto group = GroupToJoin(path)) {
        c.detail += ": not in group " + *group + ", which may write it";
        c.next = JoinGroupStep(*group);
        return c;
      }
    }
  }
  if (!opened.ok()) {
    c.detail = opened.error;
    c.next = record::IsDatabaseUrl(location) ? "check record.url and that its database server runs"
                                             : "check record.path, or move the damaged file aside";
    return c;
  }
  c.passed = true;
  c.detail += ": reachable, schema version " + std::to_string(record::kSchemaVersion);
  return c;
}

// The journal against the station's note of what it should hold: a journal lost with units in it
// stops the next press, so the engineer hears of it here first.
Check JournalCheckOf(const Station& station) {
  const Journal journal(station.record().pendingPath());
  const JournalCheck check = journal.Check();
  Check c{"journal", false, journal.path()};
  // Tested before the plain problem below, because a lost journal carries a problem text too and
  // would otherwise be reported without the number of units it should hold.
  if (check.lost()) {
    c.detail += ": missing or damaged (" + check.problem + "), it should hold " + UnitsText(check.missing);
    c.next = "pelmo-cli records journal";
    return c;
  }
  if (!check.problem.empty()) {
    c.detail = check.problem;
    c.next = "pelmo-cli records journal";
    return c;
  }
  c.passed = true;
  c.detail += check.held == 0 ? ": empty" : ": holds " + std::to_string(check.held) + " burns, sent at the next press";
  return c;
}

// The products of a login answer: name and address of each entry with a name.
std::vector<std::string> CatalogueNames(const std::string& answer) {
  // Entries are parted by "|", their pieces by ",". An answer like "Q58A,address|Q60B,address|"
  // with a line break at the end gives Q58A and Q60B: the blank rest after the last bar is
  // skipped, as in Station::OnLogin.
  std::vector<std::string> entries;
  text::SplitText(answer, "|", entries);
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    std::vector<std::string> pieces;
    text::SplitText(entry, ",", pieces);
    if (pieces.empty() || pieces[0].find_first_not_of(" \t\r\n") == std::string::npos) continue;
    names.push_back(pieces[0]);
  }
  return names;
}

Check HexFileCheck(const std::string& what, const std::string& path, const std::string& next) {
  Check c{what, false, path};
  std::error_code ec;
  // Keeps a missing file apart from a damaged one. A folder or a FIFO under that name also counts
  // as missing and is not opened.
  if (!fs::is_regular_file(path, ec)) {
    c.detail += ": missing";
    c.next = next;
    return c;
  }
  const text::HexContent content = text::ReadHexFile(path);
  if (content.error.kind != text::HexErrorKind::kNone) {
    c.detail += ": not valid Intel-HEX: " + text::DescribeHexError(content.error);
    c.next = next;
    return c;
  }
  c.passed = true;
  c.detail += ": valid Intel-HEX";
  return c;
}

// The server, the guest login, the catalogue it gives and each product's file.
void ServerChecks(const Station& station, std::vector<Check>& out) {
  const Settings& s = station.settings();
  // Logs in through a server object of its own and not through Station::OnLogin, which would
  // download every product and replace the files this check is about to judge.
  const net::FormReply reply = HttpServer(s)->Login(s.guestUser, s.guestPassword);
  Check server{"server", false, s.serverBaseUrl};
  // Has to come before the length test: an error page can be long enough to pass for a catalogue.
  if (const auto unreachable = ServerUnreachableText(s.serverBaseUrl, reply.transfer)) {
    server.detail = Render(*unreachable);
    server.next = "check server.base_url and that the server runs there";
    out.push_back(server);
    // Both early exits still add a catalogue line, so the report shows that the catalogue was not
    // looked at rather than leaving it out.
    out.push_back({"catalogue", false, "not read: the server cannot be reached", "mend the server check first"});
    return;
  }
  // An answer this short is a refusal message, not a product list; OnLogin applies the same limit.
  // Characters are counted, not bytes, since one character may take several bytes in UTF-8.
  if (text::CharacterCount(reply.answer) < kShortestUsableAnswer) {
    server.detail += ": reachable, the guest login (" + s.guestUser + ") is refused: " + AnswerShown(reply.answer);
    server.next = "set guest.user and guest.password to an account of the server";
    out.push_back(server);
    out.push_back({"catalogue", false, "not read: the guest login is refused", "mend the server check first"});
    return;
  }
  server.passed = true;
  server.detail += ": reachable, the guest login (" + s.guestUser + ") is accepted";
  out.push_back(server);
  const std::vector<std::string> names = CatalogueNames(reply.answer);
  out.push_back({"catalogue", !names.empty(), std::to_string(names.size()) + " products",
                 names.empty() ? "offer the line's products on the server" : ""});
  for (const std::string& name : names) {
    // Judges the copy an earlier login left in the data folder; nothing is fetched here. That is
    // why the next step for a missing or damaged file is a login.
    out.push_back(HexFileCheck("product " + name, DataPath(station.options(), name + kHexExtension), "pelmo-cli login --guest"));
  }
}

// A GDB server per lane: it answers, halts the target and gives the chip identity.
void GdbServerChecks(const Station& station, std::vector<Check>& out) {
  for (const Lane& lane : station.lanes()) {
    probe::SessionRequest request = probe::ChipIdentityRequest();
    request.gdbServer = lane.gdbServer;
    // Goes through the station's own probe object and asks for the chip identity, so a pass means
    // the server answered and the target could be read, not just that the port is open.
    const probe::ProbeSession session = station.options().probe->Session(request);
    const std::string what = "lane " + std::to_string(lane.number) + " GDB server";
    if (session.status == probe::ProbeStatus::Read) {
      out.push_back({what, true, lane.gdbServer + ": answers, chip identity " + probe::ChipIdText(session)});
    } else {
      out.push_back({what, false,
                     session.driverError.empty() ? lane.gdbServer + ": " + probe::ProbeStatusCode(session.status)
                                                 : session.driverError,
                     "start the GDB server of lane " + std::to_string(lane.number) +
                         "'s probe, or set its gdb_server (probe.gdb_server) to where it listens"});
    }
  }
}

void ProbeChecks(const Station& station, std::vector<Check>& out) {
  const Settings& s = station.settings();
  if (s.probeKind == "gdb") {
    // Returns before the driver is loaded: a station that works through GDB servers needs no probe
    // driver installed.
    GdbServerChecks(station, out);
    return;
  }
  std::string why;
  // Bound once ahead of the lanes, so a driver that cannot be loaded gives one failure with its
  // reason instead of the same one for each lane.
  if (!probe::BindJlinkDriver(s.probeDriver, &why)) {
    out.push_back({"probe driver", false, why.empty() ? s.probeDriver + ": cannot be loaded" : why,
                   "install the probe driver, or set probe.driver to its file"});
    out.push_back({"probes", false, "not checked: the driver cannot be loaded", "mend the probe driver check first"});
    return;
  }
  out.push_back({"probe driver", true, s.probeDriver + ": loaded"});
  for (const Lane& lane : station.lanes()) {
    const std::string what = "lane " + std::to_string(lane.number) + " probe";
    probe::SessionRequest request;  // no reads: open, connect, close
    // A lane without a probe number leaves the choice to the driver, shown below as "the default
    // probe".
    request.probeSerial = lane.probe;
    const probe::ProbeSession session = probe::RunProbeSequence(s.probeDriver, request);
    const std::string which = lane.probe ? std::to_string(*lane.probe) : std::string("the default probe");
    // The request asks for no reads, so this status says here that opening, connecting and closing
    // went through.
    if (session.status == probe::ProbeStatus::Read) {
      out.push_back({what, true, which + ": attached"});
    } else {
      out.push_back({what, false,
                     which + ": " + (session.driverError.empty() ? probe::ProbeStatusCode(session.status) : session.driverError),
                     lane.probe ? "plug in probe " + which + ", or correct the lane's probe (pelmo-cli probes lists them)"
                                : "plug in the probe"});
    }
  }
}

Check BatchFileCheck(const Station& station) {
  const std::string path = BatchPath(station.options());
  std::error_code ec;
  // Needed besides the access test, because a folder passes X_OK too when it may be entered.
  if (!fs::is_regular_file(path, ec)) return {"batch file", false, path + ": missing", "set loader.batch to the line's batch file"};
  if (::access(path.c_str(), X_OK) != 0) return {"batch file", false, path + ": not executable", "chmod +x " + path};
  return {"batch file", true, path + ": executable"};
}

Check IdTemplateCheck(const Station& station) {
  const std::string path = TemplatePath(station.options(), kIdTemplateName);
  const std::string restore = TemplateStep(station, kIdTemplateName);
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone is not called missing;
  // the read below gives the reason instead.
  if (!fs::exists(fs::symlink_status(path, ec))) return {"ID template", false, path + ": missing", restore};
  // Read as the burn reads it: a FIFO or a device in its place is refused, never waited on.
  const platform::FileBytes read = platform::ReadRegularFile(path, params::kMaxTextFileBytes);
  if (!read.ok()) return {"ID template", false, read.error, restore};
  std::istringstream in(read.bytes);
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line in place, and the marker would then not
    // compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The whole line has to match; the marker inside a longer line or after blanks does not count.
    if (line == kIdMarkerLine) return {"ID template", true, path + ": holds its marker line"};
  }
  return {"ID template", false, path + ": lacks the marker line " + std::string(kIdMarkerLine), restore};
}

Check DiskSpaceCheck(const std::string& dataDir) {
  // The data folder may not be made yet; its nearest existing ancestor is where it would be made,
  // so that disk is measured.
  const std::string folder = ExistingFolder(dataDir);
  struct statvfs fsInfo {};
  if (folder.empty() || ::statvfs(folder.c_str(), &fsInfo) != 0) {
    return {"disk space", false, dataDir + ": cannot be read (" + std::string(std::strerror(errno)) + ")",
            "set station.data_dir to a folder on a local disk"};
  }
  // f_bavail leaves out blocks reserved for root. The cast comes first so that the product is
  // computed in 64 bits. With 4096-byte blocks, 25600 free blocks are 104857600 bytes, exactly
  // kLeastFreeBytes, which passes; one block fewer fails and is shown as 99 MiB because the shift
  // rounds down.
  const unsigned long long free = static_cast<unsigned long long>(fsInfo.f_bavail) * fsInfo.f_frsize;
  const std::string detail = std::to_string(free >> 20) + " MiB free in " + folder;
  if (free < kLeastFreeBytes) {
    return {"disk space", false, detail + ", less than " + std::to_string(kLeastFreeBytes >> 20) + " MiB",
            "free space on that disk, or set station.data_dir to a folder on a larger one"};
  }
  return {"disk space", true, detail};
}

// A station that only answers questions: it reports nothing anywhere.
class SilentUi final : public StationUi {
  void ClearLog() override {}
  void AppendLog(const std::string&) override {}
  void ShowMessage(const std::string&, const std::string&, BoxIcon) override {}
  void ShowAppMessage(const std::string&) override {}
};

}  // namespace

std::vector<Check> CheckStation(const std::string& stationDir) {
  std::vector<Check> checks;
  const SettingsResult settings = LoadStationSettings(stationDir);
  const bool installed = !InstalledDataDirOf(stationDir).empty();
  if (!settings.ok()) {
    checks.push_back({"settings file", false, settings.error,
                      installed ? kRestoreSettings : "correct the setting named, then pelmo-cli settings"});
    // These names stand for the checks made further down and have to be kept in step with them.
    // Lanes are not known without settings, so "probes" covers them all, and products are left
    // out.
    for (const char* what : {"data folder", "record", "journal", "server", "catalogue", "probe driver", "probes", "batch file",
                             "ID template", "parameter template", "disk space"}) {
      checks.push_back({what, false, "not checked: the settings cannot be read", "mend the settings file first"});
    }
    return checks;
  }
  // A build folder runs on the defaults; an installed station without its file would talk to
  // servers and probes no one chose.
  checks.push_back({"settings file", !settings.file.empty() || !installed,
                    settings.file.empty() ? "none: " + stationDir + kSettingsFileName + " not found, the defaults"
                                          : settings.file,
                    settings.file.empty() && installed ? kRestoreSettings : ""});
  StationOptions options;
  options.exeDir = stationDir;
  options.settings = settings.settings;
  // Declared before the station, which is given a reference to it: locals are destroyed in reverse
  // order, so it outlives the station.
  SilentUi ui;
  // Being const, the station offers the checks its const methods alone; a check cannot start a
  // login or a burn through it by mistake.
  const Station station(std::move(options), ui);

  // Each check runs whatever the earlier ones found, so one run shows all the failures. The server
  // and probe checks take the list itself because the number of lines they add depends on the
  // catalogue and the lanes.
  checks.push_back(DataFolderCheck(station.dataDir()));
  checks.push_back(RecordCheck(station));
  checks.push_back(JournalCheckOf(station));
  ServerChecks(station, checks);
  ProbeChecks(station, checks);
  checks.push_back(BatchFileCheck(station));
  checks.push_back(IdTemplateCheck(station));
  checks.push_back(HexFileCheck("parameter template", TemplatePath(station.options(), kParameterTemplateName),
                                TemplateStep(station, kParameterTemplateName)));
  checks.push_back(DiskSpaceCheck(station.dataDir()));
  return checks;
}

}  // namespace pelmo::station
