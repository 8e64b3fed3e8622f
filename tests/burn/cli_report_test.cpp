// What the programs tell a line engineer and a script, run as they are used on the simulated
// line: a JSON document alone on stdout, a loader failure with its log, a live status line on a
// terminal only, what import-params wrote, the settings file and the files in use, the doctor's
// checks, the shell's completion, and the window's --version and --help without a display.
#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_digest.h"
#include "tests/burn/burn_line.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;

// Runs a program on a terminal of its own (a pseudo-terminal for stdin, stdout and stderr) and
// gives everything the terminal received; nullopt when it could not run.
std::optional<ProgramRun> RunOnTerminal(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 40;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProgramRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program and its children have closed the terminal
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class CliReport : public BurnLine {
 protected:
  void SetUp() override {
    BurnLine::SetUp();
    WriteSettings("");
  }

  void WriteSettings(const std::string& more) {
    WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"" + settings.serverBaseUrl + "\"\n[probe]\ndriver = \"" +
                                             settings.probeDriver + "\"\n" + more);
  }
  std::string Program(const char* name) const { return std::string(PELMO_STATION_DIR) + "/" + name; }
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--station-dir", stationDir});
    return args;
  }
  ProgramRun Cli(const std::vector<std::string>& args) { return RunProgram(Program("pelmo-cli"), Args(args)); }
  // Runs a shell command line as a script would: "$0" is the CLI, "$1" the station folder.
  ProgramRun Shell(const std::string& line) {
    return RunProgram("/bin/sh", {"-c", line, Program("pelmo-cli"), stationDir});
  }
};

TEST_F(CliReport, JsonOnStdoutIsTheDocumentAloneAndALoaderFailureShowsItsLog) {
  // As a script uses it: the whole stdout goes to a JSON parser.
  const ProgramRun piped = Shell("\"$0\" --station-dir \"$1\" burn --index 0 --serial 100042 --json | "
                                 "python3 -c 'import json,sys; print(json.load(sys.stdin)[\"verdict\"])'");
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, "verified\n") << piped.err;
  EXPECT_NE(piped.err.find("验证烧录的hex:已烧录!!!!"), std::string::npos) << "the log goes to stderr";

  // A loader that fails every attempt on the next unit: each attempt's "Error" line, and where
  // the last log lies.
  ASSERT_TRUE(NewSimDevice(device, "2222333344445555"));
  ASSERT_EQ(RunProgram(stationDir + "sim/pelmo-sim", {"fault", device, "fail", "3"}).exitCode, 0);
  const ProgramRun failed = Cli({"burn", "--index", "0", "--serial", "100043", "--json"});
  EXPECT_EQ(failed.exitCode, 1);
  const std::string errorLine = "Error: programming failed (simulated fault, fail-next)";
  for (const char* attempt : {"1", "2", "3"}) {
    EXPECT_NE(failed.err.find(std::string("loader: Q58A.hex attempt ") + attempt + ": " + errorLine), std::string::npos)
        << failed.err;
  }
  EXPECT_NE(failed.err.find("loader log: " + stationDir + "logs/Q58A.log\n"), std::string::npos) << failed.err;
  EXPECT_NE(ReadFile(stationDir + "logs/Q58A.log").find(errorLine), std::string::npos);
  ASSERT_FALSE(failed.out.empty());
  EXPECT_EQ(failed.out.front(), '{') << failed.out;
  EXPECT_NE(failed.out.find("\"error_line\" : \"" + errorLine + "\""), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("\"log\" : \"" + stationDir + "logs/Q58A.log\""), std::string::npos) << failed.out;
}

TEST_F(CliReport, AStatusLineOnATerminalNotOnAPipe) {
  // A loader slow enough for the line to be seen: one 2 KiB page at 2 KiB/s per image.
  setenv("PELMO_SIM_LOADER_SPEED_KIBS", "2", 1);
  const auto terminal = RunOnTerminal(Program("pelmo-cli"), Args({"burn", "--index", "1", "--serial", "100042"}));
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->exitCode, 0) << terminal->out;
  for (const char* shown : {"\r\x1b[Kserial 100042 | flashing image 1 of 2 (Q58B.hex), attempt 1 of 3 | ",
                            "\r\x1b[Kserial 100042 | flashing image 2 of 2 (dst_foo.hex), attempt 1 of 3 | ",
                            "\r\x1b[Kserial 100042 | reading the chip identity | "}) {
    EXPECT_NE(terminal->out.find(shown), std::string::npos) << shown << " in " << terminal->out;
  }
  // Redrawn in place while the loader runs: the time moves on within one step.
  const std::string step = "\r\x1b[Kserial 100042 | flashing image 1 of 2 (Q58B.hex), attempt 1 of 3 | ";
  std::set<std::string> times;
  for (auto at = terminal->out.find(step); at != std::string::npos; at = terminal->out.find(step, at + 1)) {
    times.insert(terminal->out.substr(at + step.size(), terminal->out.find(" s", at + step.size()) - at - step.size()));
  }
  EXPECT_GE(times.size(), 2u) << terminal->out;
  // The log lines stay whole: the line is cleared before each, and gone at the end.
  EXPECT_NE(terminal->out.find("\r\x1b[K验证烧录的hex:已烧录!!!!\r\n"), std::string::npos) << terminal->out;

  ASSERT_TRUE(NewSimDevice(device, "2222333344445555"));  // the next unit
  const ProgramRun piped = Cli({"burn", "--index", "1", "--serial", "100043"});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
}

TEST_F(CliReport, ImportParamsSaysWhatItWrote) {
  const ProgramRun written = Cli({"import-params", stationDir + "Q57parameters.txt"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  const auto digest = platform::DigestFile(stationDir + "dst_q58_parameters.hex");
  ASSERT_TRUE(digest);
  EXPECT_EQ(written.out, "import-params: wrote " + stationDir + "dst_q58_parameters.hex from " + stationDir +
                             "Q57parameters.txt (6 parameter blocks, " + std::to_string(digest->size) + " bytes, sha256 " +
                             digest->sha256 + ")\n");

  WriteFile(stationDir + "bad.txt", "mem0:1,2,3\n");
  const ProgramRun malformed = Cli({"import-params", stationDir + "bad.txt"});
  EXPECT_EQ(malformed.exitCode, 1);
  EXPECT_EQ(malformed.out, "");
  EXPECT_NE(malformed.err.find("import-params: nothing written: a parameter block of " + stationDir +
                               "bad.txt is malformed; the earlier " + stationDir + "dst_q58_parameters.hex was removed"),
            std::string::npos)
      << malformed.err;
}

TEST_F(CliReport, SettingsNameTheFileReadAndEveryFileInUse) {
  const std::string etc = stationDir + "etc/line.toml";
  fs::create_directories(stationDir + "etc");
  WriteFile(etc, "[station]\ndata_dir = \"data\"\n[loader]\nbatch = \"pelmo.sh\"\n");
  WriteFile(stationDir + "pelmo.toml", "[station]\nconfig = \"etc/line.toml\"\n");
  const ProgramRun r = Cli({"settings"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string data = stationDir + "data/";
  for (const std::string& line : {"settings file: " + etc, "data folder: " + data, "file: batch file: " + stationDir + "pelmo.sh",
                                  "file: ID template: " + stationDir + "foo.hex", "file: lane 1 ID image: " + data + "dst_foo.hex",
                                  "file: lane 1 loader logs: " + data + "logs/", "file: record: " + data + "pelmo-records.sqlite",
                                  "file: record journal: " + data + "pelmo-records-pending.sqlite",
                                  "file: record journal note: " + data + "pelmo-records-pending.sqlite.units",
                                  std::string("record.wait_ms = 10000")}) {
    EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << " in " << r.out;
  }
  fs::remove(stationDir + "pelmo.toml");
  EXPECT_NE(Cli({"settings"}).out.find("settings file: none (" + stationDir + "pelmo.toml not found: the defaults)\n"),
            std::string::npos);
}

// A FIFO as station.config, or in a template's place, once hung `settings` and `doctor` in a
// blocking open: each is refused at once with its path and what it is.
TEST_F(CliReport, SettingsAndDoctorRefuseAFileThatIsNoRegularFile) {
  const std::string fifo = stationDir + "line.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(stationDir + "pelmo.toml", "[station]\nconfig = \"line.fifo\"\n");
  const std::string why = fifo + ": is a FIFO, not a regular file";
  const ProgramRun settingsRun = Cli({"settings"});
  EXPECT_EQ(settingsRun.exitCode, 2);
  EXPECT_NE((settingsRun.out + settingsRun.err).find(why), std::string::npos) << settingsRun.out << settingsRun.err;
  const ProgramRun doctor = Cli({"doctor"});
  EXPECT_EQ(doctor.exitCode, 1);
  EXPECT_NE(doctor.out.find("✘ settings file: " + why), std::string::npos) << doctor.out;

  fs::remove(stationDir + "pelmo.toml");
  fs::remove(stationDir + "foo.hex");
  ASSERT_EQ(::mkfifo((stationDir + "foo.hex").c_str(), 0600), 0);
  const ProgramRun templateFifo = Cli({"doctor"});
  EXPECT_EQ(templateFifo.exitCode, 1);
  EXPECT_NE(templateFifo.out.find("✘ ID template: " + stationDir + "foo.hex: is a FIFO, not a regular file"),
            std::string::npos)
      << templateFifo.out;
}

TEST_F(CliReport, DoctorChecksTheStationInOrder) {
  ASSERT_EQ(Cli({"login"}).exitCode, 0);
  ASSERT_EQ(chmod(stationDir.c_str(), 0775), 0);  // the line's operators share the folder through its group
  const ProgramRun good = Cli({"doctor"});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  const std::vector<std::string> order{"settings file", "data folder", "record", "journal", "server", "catalogue", "product Q58A",
                                       "product Q58B", "probe driver", "lane 1 probe", "batch file", "ID template",
                                       "parameter template", "disk space"};
  const auto lines = Lines(good.out);
  ASSERT_EQ(lines.size(), order.size()) << good.out;
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(lines[i].rfind("✔ " + order[i] + ": ", 0), 0u) << lines[i];

  // Each fault named in its line, which ends with the next step, and the exit code says that one failed.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
    std::string next;
  };
  const Case cases[] = {
      {"folder not writable by the group", [&] { ASSERT_EQ(chmod(stationDir.c_str(), 0755), 0); },
       "✘ data folder: " + stationDir + ": writable by this user, not by its group", "chmod g+rwxs " + stationDir},
      {"product damaged", [&] { WriteFile(stationDir + "Q58B.hex", ":10000000\r\n"); },
       "✘ product Q58B: " + stationDir + "Q58B.hex: not valid Intel-HEX", "pelmo-cli login --guest"},
      {"no probe", [] { setenv("PELMO_SIM_PROBE_ABSENT", "1", 1); },
       "✘ lane 1 probe: the default probe: No probe connected (PELMO_SIM_PROBE_ABSENT=1)", "plug in the probe"},
      {"batch file not executable", [&] { ASSERT_EQ(chmod((stationDir + "pelmo.sh").c_str(), 0644), 0); },
       "✘ batch file: " + stationDir + "pelmo.sh: not executable", "chmod +x " + stationDir + "pelmo.sh"},
      {"journal lost",
       [&] {
         WriteFile(stationDir + "pelmo-records-pending.sqlite.units",
                   "0a0b0c0d-0000-4000-8000-000000000001\t0123456789ABCDEF0000\t100007\tA1B2C3D4E5F6\tverified\n");
       },
       "✘ journal: " + stationDir + "pelmo-records-pending.sqlite: missing or damaged (" + stationDir +
           "pelmo-records-pending.sqlite: missing), it should hold 0123456789ABCDEF0000 100007 A1B2C3D4E5F6",
       "pelmo-cli records journal"},
      {"template without its marker", [&] { WriteFile(stationDir + "foo.hex", ":00000001FF\r\n"); },
       "✘ ID template: " + stationDir + "foo.hex: lacks the marker line", "cmake --build (it copies foo.hex into the station folder)"},
      {"server down",
       [&] {
         WriteFile(stationDir + "pelmo.toml", "[server]\nbase_url = \"http://127.0.0.1:9/\"\n[probe]\ndriver = \"" +
                                                  settings.probeDriver + "\"\n");
       },
       "✘ server: 无法连接服务器:http://127.0.0.1:9/ 连接被拒绝", "check server.base_url and that the server runs there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const ProgramRun r = Cli({"doctor"});
    EXPECT_EQ(r.exitCode, 1);
    const auto found = Lines(r.out);
    const auto line = std::find_if(found.begin(), found.end(), [&](const std::string& l) { return l.starts_with(c.line); });
    ASSERT_NE(line, found.end()) << r.out;
    EXPECT_TRUE(line->ends_with(" → " + c.next)) << *line;
  }
  // Every failed line names a next step.
  for (const std::string& l : Lines(Cli({"doctor"}).out)) {
    if (l.starts_with("✘ ")) {
      EXPECT_NE(l.find(" → "), std::string::npos) << l;
    }
  }

  // The same checks as one JSON list.
  const ProgramRun json = Shell("\"$0\" --station-dir \"$1\" doctor --json | python3 -c 'import json,sys; l=json.load(sys.stdin); "
                                "print(l[0][\"check\"], l[0][\"ok\"], len(l))'");
  EXPECT_EQ(json.out, "settings file True 12\n") << json.err;
}

TEST_F(CliReport, BashCompletesCommandsOptionsAndTheLastCataloguesModels) {
  ASSERT_EQ(Cli({"login"}).exitCode, 0);
  const auto complete = [&](const std::string& words) {
    // COMP_WORDS as bash fills them for the line typed so far; the last word is being completed.
    return RunProgram("/bin/bash", {"-c",
                                    "source \"$0\"; PATH=\"$1:$PATH\"; COMP_WORDS=(" + words +
                                        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _pelmo_cli; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                    std::string(PELMO_SOURCE_DIR) + "/packaging/pelmo-cli.bash-completion", PELMO_STATION_DIR})
        .out;
  };
  EXPECT_EQ(complete("pelmo-cli do"), "doctor\n");
  EXPECT_EQ(complete("pelmo-cli --station-dir '" + stationDir + "' burn --model ''"), "Q58A\nQ58B\n");
  EXPECT_EQ(complete("pelmo-cli --station-dir '" + stationDir + "' burn --model Q58B --ser"), "--serial\n");
  EXPECT_EQ(complete("pelmo-cli burn --serial n"), "next\n");
  EXPECT_EQ(complete("pelmo-cli records --format c"), "csv\n");
  EXPECT_EQ(complete("pelmo-cli la"), "label\n");
  EXPECT_EQ(complete("pelmo-cli label --"), "--serial\n--pdf\n--printer\n--help\n");
}

// Every command the program has is in its man page and completed by bash; the man page points to
// the dashboard's.
TEST_F(CliReport, ManPageAndCompletionKnowEveryCommand) {
  const ProgramRun help = Cli({"--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  std::vector<std::string> commands;
  bool listing = false;
  for (const std::string& line : Lines(help.out)) {
    if (line.starts_with("SUBCOMMANDS:") || line.starts_with("Subcommands:")) {
      listing = true;
      continue;
    }
    if (listing && line.starts_with("  ") && line.find_first_not_of(' ') == 2) {
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  ASSERT_GE(commands.size(), 10u) << help.out;
  // The man page's text with its hyphens as typed.
  std::string man = ReadFile(std::string(PELMO_SOURCE_DIR) + "/packaging/man/pelmo-cli.1.in");
  for (auto at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.replace(at, 2, "-");
  const std::string completion = ReadFile(std::string(PELMO_SOURCE_DIR) + "/packaging/pelmo-cli.bash-completion");
  const auto listed = completion.substr(completion.find("local commands=\""));
  const std::string completed = listed.substr(16, listed.find('"', 16) - 16);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    // A command's entry under COMMANDS: ".B name", ".BR name ..." or ".BI name ...".
    const bool inMan = man.find("\n.B " + command + "\n") != std::string::npos ||
                       man.find("\n.BR " + command + " ") != std::string::npos ||
                       man.find("\n.BI " + command + " ") != std::string::npos;
    EXPECT_TRUE(inMan) << "not in the man page";
    EXPECT_NE((" " + completed + " ").find(" " + command + " "), std::string::npos) << "not completed: " << completed;
  }
  EXPECT_NE(man.find(".BR pelmo-line (1)"), std::string::npos);
}

TEST_F(CliReport, TheWindowAnswersVersionAndHelpWithoutADisplay) {
  const std::string window = Program("pelmo-station");
  if (!fs::exists(window)) GTEST_SKIP() << "the window is not built";
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (const char* v = getenv(name)) saved.emplace_back(name, v);
    unsetenv(name);
  }
  const ProgramRun version = RunProgram(window, {"--version"});
  const ProgramRun help = RunProgram(window, {"--help"});
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, std::string("pelmo-station ") + PELMO_VERSION + "\n");
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("--station-dir <DIR>"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
}

// True once process `pid` has a handler for `sig` (its SigCgt mask in /proc).
bool CatchesSignal(pid_t pid, int sig) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (caught >> (sig - 1)) & 1u;
}

// A termination signal ends the window as it ends the CLI, with 128 + the signal, also while a
// dialog (here the login at start) is open.
TEST_F(CliReport, TheWindowEndsOnATerminationSignal) {
  const std::string window = Program("pelmo-station");
  if (!fs::exists(window)) GTEST_SKIP() << "the window is not built";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(window.c_str(), window.c_str(), "--station-dir", stationDir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Once it catches the signal, it ends in order (a signal before then would end it at once).
    ASSERT_TRUE(WaitUntil([&] { return CatchesSignal(pid, sig); }, std::chrono::seconds(60)));
    kill(pid, sig);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the window did not end within 10 s";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
  }
}

}  // namespace
}  // namespace pelmo::test
