// The fault matrix: every fault a line meets, each row run end to end with the real programs on
// a simulated line of its own, and every row held to the same rules: the documented report, an
// end within its bound, the serial advanced only for a flashed unit, no stale or half-written
// file, no process left, no password in anything the station writes, and a device that is as
// the verdict says.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/faults/fault_line.h"
#include "tests/support/test_pki.h"
#include "tests/support/trial_server_id.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVerifiedLine = "验证烧录的hex:已烧录!!!!";

// A run is let go on this long past its row's bound before it is killed, so that an end past
// the bound is measured and fails the bound, rather than being cut off at it.
constexpr std::chrono::seconds kPastTheBound{10};

/// How the device must end.
enum class DeviceEnd {
  Untouched,    ///< byte for byte as before the row
  HoldsRecord,  ///< the ID area holds this burn's record and the firmware is the server's
  IdAreaBlank,  ///< firmware pages were written, but never an ID
};

enum class ServerKind { Trial, Scripted, None };

struct Row {
  std::string name;
  ServerKind server = ServerKind::Trial;
  std::function<void(FaultLine&)> arrange = {};
  std::vector<std::string> command;
  int exitCode = 0;
  std::vector<std::string> outLines = {};  ///< whole log lines (stdout; stderr with --json); one ending in "*" is a prefix
  std::vector<std::string> errHas = {};    ///< texts stderr holds
  std::vector<std::string> errLacks = {};  ///< texts stderr must not hold
  DeviceEnd device = DeviceEnd::Untouched;
  std::function<void(FaultLine&, const Outcome&)> after = {};
  std::chrono::seconds bound = 30s;
  std::uint8_t firmwareFill = 0x11;
  /// A fault of the station this row found and that is not fixed yet: the row is skipped with it.
  std::string stationFault = {};
  /// The serial the unit must take where the command says `--serial next`.
  std::string serialTaken = {};
  /// The loader never ends (a hang): the station's loader deadline is short, so that the row does
  /// not wait long for it. Every other row has a deadline no working loader reaches, however busy
  /// the machine.
  bool loaderHangs = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

std::vector<std::string> Burn(const std::string& model = "Q58A", const std::string& serial = "123456") {
  return {"burn", "--model", model, "--serial", serial, "--user", kLineUser, "--password-file", "{pw}", "--json"};
}
const std::vector<std::string> kLogin = {"login", "--user", kLineUser, "--password-file", "{pw}"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& wanted) {
  const bool prefix = !wanted.empty() && wanted.back() == '*';
  const std::string w = prefix ? wanted.substr(0, wanted.size() - 1) : wanted;
  for (const auto& line : Lines(text)) {
    if (prefix ? line.starts_with(w) : line == w) return true;
  }
  return false;
}

/// The value of a JSON field in pelmo-cli's one-object summary, as text; empty when absent.
std::string JsonField(const std::string& out, const std::string& key) {
  const std::string tag = "\"" + key + "\" : ";
  const auto at = out.find(tag);
  if (at == std::string::npos) return {};
  auto begin = at + tag.size();
  if (out[begin] == '"') return out.substr(begin + 1, out.find('"', begin + 1) - begin - 1);
  const auto end = out.find_first_of(",\n}", begin);
  return out.substr(begin, end - begin);
}

std::string ArgAfter(const std::vector<std::string>& command, const std::string& option) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] == option) return command[i + 1];
  }
  return {};
}

/// Files below `dir` (not following links), with their paths relative to it.
std::vector<fs::path> FilesBelow(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

/// The checks every row is held to, after its own.
void CheckRow(FaultLine& line, const Row& row, const Outcome& o) {
  SCOPED_TRACE("stdout:\n" + o.out + "\nstderr:\n" + o.err);
  ASSERT_TRUE(o.ended) << "still running " << kPastTheBound.count() << " s after its bound of " << row.bound.count()
                       << " s: killed";
  EXPECT_LT(o.elapsed, row.bound);
  EXPECT_EQ(o.exitCode, row.exitCode);
  // With --json, standard output holds the document alone: the log lines are on stderr.
  const bool json = std::find(row.command.begin(), row.command.end(), "--json") != row.command.end();
  const std::string& log = json ? o.err : o.out;
  if (json && !o.out.empty()) {
    EXPECT_TRUE(o.out.front() == '{' || o.out.front() == '[') << "stdout holds more than the JSON document";
  }
  for (const auto& l : row.outLines) EXPECT_TRUE(HasLine(log, line.Expand(l))) << "no log line: " << l;
  for (const auto& t : row.errHas) {
    EXPECT_NE(o.err.find(line.Expand(t)), std::string::npos) << "stderr lacks: " << line.Expand(t);
  }
  for (const auto& t : row.errLacks) {
    EXPECT_EQ(o.err.find(line.Expand(t)), std::string::npos) << "stderr holds: " << line.Expand(t);
  }

  // A verdict of "verified" only for a unit that is right, and a serial that moves only when
  // every image went onto the device, or when the server gave it to another chip.
  const bool isBurn = !row.command.empty() && row.command.front() == "burn";
  EXPECT_EQ(HasLine(log, kVerifiedLine), isBurn && o.exitCode == 0);
  const std::string verdict = JsonField(o.out, "verdict");
  if (isBurn && !verdict.empty()) {
    const int serial = std::atoi((row.serialTaken.empty() ? ArgAfter(row.command, "--serial") : row.serialTaken).c_str());
    const int next = std::atoi(JsonField(o.out, "next_serial").c_str());
    const bool flashed = verdict == "verified" || verdict == "not-verified";
    const bool takenElsewhere = HasLine(log, "错误代码:E13");
    EXPECT_EQ(next, flashed || takenElsewhere ? serial + 1 : serial) << "verdict " << verdict;
    if (next != serial) {
      EXPECT_EQ(o.out.find("\"flashed\" : false"), std::string::npos);
    }
    EXPECT_EQ(verdict == "verified", o.exitCode == 0);
  }
  if (isBurn && o.exitCode == 0) {
    EXPECT_EQ(verdict, "verified") << "exit 0 without a verified summary";
  }

  // Nothing half-written lies in the station folder.
  for (const auto& f : FilesBelow(line.stationDir)) {
    const std::string name = f.filename().string();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << f;
    EXPECT_FALSE(name.ends_with(".part")) << "left behind: " << f;
  }

  // No loader, guard or child of a batch file outlives the run.
  const auto left = ProcessesLeftAfter(line.stationDir, 1000ms);
  EXPECT_TRUE(left.empty()) << "left running: " << (left.empty() ? "" : left.front());

  // The password reaches the server and nothing else.
  std::vector<std::pair<std::string, std::string>> places{{"stdout", o.out}, {"stderr (trace)", o.err}};
  for (const auto& f : FilesBelow(line.stationDir)) places.emplace_back(f.string(), ReadFile(f));
  if (fs::exists(line.requestLog())) places.emplace_back("request log", ReadFile(line.requestLog()));
  for (const auto& [where, text] : places) {
    EXPECT_EQ(text.find(kLinePassword), std::string::npos) << "password in " << where;
  }

  const std::string idArea = line.ReadDevice(0x0015A000, 16);
  switch (row.device) {
    case DeviceEnd::Untouched:
      EXPECT_TRUE(ReadFile(line.device) == line.deviceBefore) << "the device was changed; ID area " << idArea;
      break;
    case DeviceEnd::HoldsRecord: {
      // The ID the server issued, known to the row: the trial server's rule, or the scripted answer.
      const std::string serial = row.serialTaken.empty() ? ArgAfter(row.command, "--serial") : row.serialTaken;
      const std::string issued =
          line.trial ? TrialServerId(kTrialSecret, std::string(kChipId) + "0000", serial) : kScriptedId;
      EXPECT_EQ(idArea, issued + HexOf(serial) + "FFFFFFFF");
      EXPECT_EQ(line.ReadDevice(0x00100000, 16), HexOf(std::string(16, static_cast<char>(row.firmwareFill))));
      break;
    }
    case DeviceEnd::IdAreaBlank:
      EXPECT_FALSE(ReadFile(line.device) == line.deviceBefore) << "nothing was flashed";
      EXPECT_EQ(idArea, std::string(32, 'F'));
      break;
  }
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void RunRow() {
    const Row& row = GetParam();
    if (!row.stationFault.empty()) GTEST_SKIP() << "station fault: " << row.stationFault;
    ASSERT_TRUE(line.deviceReady);
    switch (row.server) {
      case ServerKind::Trial: ASSERT_TRUE(line.StartTrial()); break;
      case ServerKind::Scripted: line.StartScripted(); break;
      case ServerKind::None: break;
    }
    line.loaderTimeoutMs = row.loaderHangs ? 2000 : 20000;
    if (row.arrange) row.arrange(line);
    if (HasFatalFailure() || IsSkipped()) return;
    line.WriteSettings();
    line.deviceBefore = ReadFile(line.device);
    const Outcome o = line.RunCli(row.command, row.bound + kPastTheBound);
    if (row.after) row.after(line, o);
    CheckRow(line, row, o);
  }

  FaultLine line;
};

TEST_P(FaultMatrix, Row) { RunRow(); }

// Burn and login reports when the login or encoded-ID request does not get a usable answer: a
// server that answered, but with no catalogue, and one that could not be reached (named with
// the reason). Without a catalogue no product is looked for.
const std::vector<std::string> kLoginRefused = {"pelmo-cli: 返回信息错误"};
const std::vector<std::string> kBurnLoginRefused = {"pelmo-cli: 返回信息错误"};
const std::vector<std::string> kNoProductLookedFor = {"in the catalogue; its models"};
std::vector<std::string> Unreachable(const std::string& reason) { return {"pelmo-cli: 无法连接服务器:{base} " + reason}; }

void ClosedPort(FaultLine& l) {
  const int port = LoopbackListener().port();
  l.baseUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string HtmlPage(const std::string& title) {
  return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1><p>nginx</p></body></html>\n";
}

// The ID request was never sent: no identity, no ID.
void NoIdRequested(FaultLine& l, const Outcome&) {
  EXPECT_EQ(ReadFile(l.requestLog()).find("webq57_encodeid"), std::string::npos);
}

std::vector<Row> ServerRows() {
  const std::string bigAnswer = [] {
    std::string s;
    while (s.size() < 10u << 20) s += "0123456789ABCDEF";
    return s;
  }();
  std::vector<Row> rows{
      {.name = "LoginServerDown", .server = ServerKind::None, .arrange = ClosedPort, .command = kLogin,
       .exitCode = 1, .errHas = Unreachable("连接被拒绝"), .bound = 10s},
      {.name = "BurnServerDown", .server = ServerKind::None, .arrange = ClosedPort, .command = Burn(),
       .exitCode = 2, .errHas = Unreachable("连接被拒绝"), .errLacks = kNoProductLookedFor, .bound = 10s},
      {.name = "LoginSilent", .server = ServerKind::Scripted,
       .arrange = [](FaultLine& l) { l.scripted->On("/webq57_checkburn_form.php", {ServerAct::Kind::Hold, ""}); },
       .command = Burn(), .exitCode = 2, .errHas = Unreachable("连接超时"), .errLacks = kNoProductLookedFor,
       .bound = 10s},
      {.name = "LoginTrickling", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_checkburn_form.php",
                            {ServerAct::Kind::Trickle, ServerAct::Ok(l.Catalogue({"Q58A"})).bytes});
           },
       .command = Burn(), .exitCode = 2, .errHas = Unreachable("连接超时"), .errLacks = kNoProductLookedFor,
       .bound = 10s},
      {.name = "LoginGarbage", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_checkburn_form.php",
                            {ServerAct::Kind::Reply, "\x16\x03\x01 not http at all \xff\xfe\r\n\r\nQ58A,x|"});
           },
       .command = kLogin, .exitCode = 1, .errHas = Unreachable(""), .bound = 10s},
      {.name = "LoginNulBytes", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_checkburn_form.php",
                            ServerAct::Ok(std::string("Q5\0A,", 5) + l.baseUrl + "products/Q58A.hex|" +
                                          l.Catalogue({"Q58B"})));
           },
       .command = Burn("Q58B"), .exitCode = 2, .errHas = kBurnLoginRefused},
      {.name = "LoginTenMegabytes", .server = ServerKind::Scripted,
       .arrange = [bigAnswer](FaultLine& l) { l.scripted->On("/webq57_checkburn_form.php", ServerAct::Ok(bigAnswer)); },
       .command = kLogin, .exitCode = 1, .errHas = kLoginRefused, .bound = 10s},
      {.name = "LoginHttp500Page", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_checkburn_form.php",
                            ServerAct::Status(500, "Internal Server Error", HtmlPage("500 Internal Server Error")));
           },
       .command = kLogin, .exitCode = 1, .errHas = Unreachable("HTTP状态500"), .bound = 10s},
      {.name = "LoginRefusedBadCredentials", .arrange = [](FaultLine& l) { WriteFile(l.passwordFile, kLinePassword + "-wrong\n"); },
       .command = Burn(), .exitCode = 2, .errHas = {"pelmo-cli: 返回信息错误", "服务器回答:E01，用户名或密码错误"},
       .errLacks = kNoProductLookedFor},
      // An error page whose first characters look like an ID must not become one.
      {.name = "EncodedIdHttp503Page", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_encodeid.php",
                            ServerAct::Status(503, "Service Unavailable", "0123456789AB " + HtmlPage("503")));
           },
       .command = Burn(), .exitCode = 1, .outLines = {"无法连接服务器:{base} HTTP状态503"},
       .errHas = Unreachable("HTTP状态503")},
      {.name = "EncodedIdSilent", .server = ServerKind::Scripted,
       .arrange = [](FaultLine& l) { l.scripted->On("/webq57_encodeid.php", {ServerAct::Kind::Hold, ""}); },
       .command = Burn(), .exitCode = 1, .outLines = {"无法连接服务器:{base} 连接超时"}, .bound = 15s},
      {.name = "EncodedIdTrickling", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_encodeid.php", {ServerAct::Kind::Trickle, ServerAct::Ok("0123456789AB").bytes});
           },
       .command = Burn(), .exitCode = 1, .outLines = {"无法连接服务器:{base} 连接超时"}, .bound = 15s},
      {.name = "EncodedIdGarbage", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_encodeid.php", {ServerAct::Kind::Reply, "0123456789AB\r\n\r\n\x01\x02"});
           },
       .command = Burn(), .exitCode = 1, .outLines = {"无法连接服务器:{base} *"}},
      {.name = "EncodedIdNulBytes", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_encodeid.php", ServerAct::Ok(std::string("012345\0\0\0\0AB", 12)));
           },
       .command = Burn(), .exitCode = 1, .outLines = {"错误代码:*"}},
      {.name = "EncodedIdTenMegabytes", .server = ServerKind::Scripted,
       .arrange = [bigAnswer](FaultLine& l) { l.scripted->On("/webq57_encodeid.php", ServerAct::Ok(bigAnswer)); },
       .command = Burn(), .exitCode = 1, .outLines = {"错误代码:*"}},
      {.name = "EncodedIdRefusedSerialTaken",
       .arrange =
           [](FaultLine& l) {
             // Another station of the line, with a record of its own, took the serial first:
             // only the server knows.
             const std::string other = l.root.dir() + "other.rsl10";
             ASSERT_TRUE(NewSimDevice(other, "FEDCBA9876543210"));
             l.WriteSettings();
             const Outcome first = l.RunCli(Burn(), 30s, "first", {"PELMO_SIM_TARGET=" + other});
             ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(l.stationDir + "pelmo-records.sqlite" + suffix);
           },
       .command = Burn(), .exitCode = 1,
       .outLines = {"错误代码:E13", "服务器拒绝:序列号123456已分配给另一芯片", "下次将使用序列号123457"},
       .errHas = {"错误代码:E13\n服务器拒绝:序列号123456已分配给另一芯片\n下次将使用序列号123457"},
       .errLacks = {"请重试或联系芯片厂家"}},
  };
  // The other refusals the server documents: none is mended by pressing again, so each says why.
  for (const auto& [code, words] : std::vector<std::pair<std::string, std::string>>{
           {"E10", "服务器拒绝:用户" + kLineUser + "无效，请重新登录"},
           {"E11", "服务器拒绝:芯片ID无效(*"},
           {"E12", "服务器拒绝:序列号123456格式无效"}}) {
    const std::string box = words.ends_with('*') ? words.substr(0, words.size() - 1) : words;
    rows.push_back({.name = "EncodedIdRefused" + code, .server = ServerKind::Scripted,
                    .arrange = [code](FaultLine& l) { l.scripted->On("/webq57_encodeid.php", ServerAct::Ok(code)); },
                    .command = Burn(), .exitCode = 1, .outLines = {"错误代码:" + code, words},
                    .errHas = {"错误代码:" + code + "\n" + box}, .errLacks = {"请重试或联系芯片厂家"}});
  }
  return rows;
}
INSTANTIATE_TEST_SUITE_P(Server, FaultMatrix, ::testing::ValuesIn(ServerRows()), RowName);

std::vector<Row> CatalogueRows() {
  return {
      {.name = "ThousandProducts", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             std::vector<std::string> names;
             for (int i = 0; i < 1000; ++i) {
               char name[8];
               std::snprintf(name, sizeof name, "P%04d", i);
               names.emplace_back(name);
             }
             l.scripted->On("/webq57_checkburn_form.php", ServerAct::Ok(l.Catalogue(names)));
             l.scripted->On("/products/*", ServerAct::Ok(Firmware(0x11), "application/octet-stream"));
           },
       .command = Burn("P0999"), .exitCode = 0, .outLines = {kVerifiedLine}, .device = DeviceEnd::HoldsRecord,
       .after =
           [](FaultLine& l, const Outcome&) {
             int hexFiles = 0;
             for (const auto& e : fs::directory_iterator(l.stationDir)) hexFiles += e.path().extension() == ".hex";
             EXPECT_GE(hexFiles, 1000);
           }},
      {.name = "HostileProductNames", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_checkburn_form.php",
                            ServerAct::Ok(l.Catalogue({"../x", "a b", "foo", "dst_foo", "x&y", "Q58A"})));
             l.scripted->On("/products/*", ServerAct::Ok(Firmware(0x55), "application/octet-stream"));
             l.scripted->On("/products/Q58A.hex", ServerAct::Ok(Firmware(0x11), "application/octet-stream"));
           },
       .command = Burn(), .exitCode = 0,
       .outLines = {"产品名无效:../x", "产品名无效:a b", "产品名无效:foo", "产品名无效:dst_foo", "产品名无效:x&y",
                    kVerifiedLine},
       .device = DeviceEnd::HoldsRecord,
       .after =
           [](FaultLine& l, const Outcome&) {
             EXPECT_FALSE(fs::exists(l.root.path() / "x.hex"));
             EXPECT_EQ(ReadFile(l.stationDir + "foo.hex"), ReadFile(BuildStationDir() / "foo.hex"));
             EXPECT_FALSE(fs::exists(l.stationDir + "a b.hex"));
             EXPECT_FALSE(fs::exists(l.stationDir + "x&y.hex"));
           }},
      // The same name twice: whichever entry wins, what is flashed is what was verified.
      {.name = "DuplicateProducts", .server = ServerKind::Scripted,
       .arrange =
           [](FaultLine& l) {
             l.scripted->On("/webq57_checkburn_form.php",
                            ServerAct::Ok(l.Catalogue({"Q58A"}) + "|Q58A," + l.baseUrl + "products/again.hex"));
             l.scripted->On("/products/again.hex", ServerAct::Ok(Firmware(0x11), "application/octet-stream"));
           },
       .command = Burn(), .exitCode = 0, .outLines = {kVerifiedLine}, .device = DeviceEnd::HoldsRecord},
  };
}
INSTANTIATE_TEST_SUITE_P(Catalogue, FaultMatrix, ::testing::ValuesIn(CatalogueRows()), RowName);

// A download fault with an older Q58A.hex (0x77) in the folder: the burn must fetch again and,
// failing, refuse; the older file must never reach the device.
Row DownloadRow(const std::string& name, ServerAct act) {
  return {.name = name, .server = ServerKind::Scripted,
          .arrange =
              [act](FaultLine& l) {
                WriteFile(l.stationDir + "Q58A.hex", Firmware(0x77));
                l.scripted->On("/products/Q58A.hex", act);
              },
          .command = Burn(), .exitCode = 2, .outLines = {"下载失败:Q58A"},
          .errHas = {"pelmo-cli: 产品HEX文件下载失败:Q58A"}, .bound = 20s};
}

std::vector<Row> DownloadRows() {
  const std::string firmware = Firmware(0x11);
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  return {
      DownloadRow("Download404", ServerAct::Status(404, "Not Found", HtmlPage("404 Not Found"))),
      DownloadRow("DownloadCutMidway",
                  {ServerAct::Kind::Reply, header + "Content-Length: " + std::to_string(firmware.size() * 4) +
                                               "\r\nConnection: close\r\n\r\n" + firmware.substr(0, 200)}),
      DownloadRow("DownloadStalled", {ServerAct::Kind::Hold, header + "Content-Length: " +
                                                                 std::to_string(firmware.size()) + "\r\n\r\n" +
                                                                 firmware.substr(0, 200)}),
      DownloadRow("DownloadTooLarge",
                  {ServerAct::Kind::Stream, header + "Connection: close\r\n\r\n", std::chrono::milliseconds(0),
                   std::size_t{17} << 20}),
  };
}
INSTANTIATE_TEST_SUITE_P(Download, FaultMatrix, ::testing::ValuesIn(DownloadRows()), RowName);

// The trial server over TLS with `cert` of the test PKI; the station trusts `ca`.
Row TlsRow(const std::string& name, bool wrongHost, std::function<std::string(const TestPki&)> ca, int exitCode,
          const std::string& reason = "") {
  Row row{.name = name, .server = ServerKind::None,
          .arrange =
              [wrongHost, ca](FaultLine& l) {
                TestPki pki;
                fs::create_directories(l.root.path() / "pki");
                ASSERT_TRUE(MakeTestPki(l.root.path() / "pki", pki));
                ASSERT_TRUE(l.StartTrial({"--tls-cert", wrongHost ? pki.wrongHostCert() : pki.serverCert(),
                                          "--tls-key", wrongHost ? pki.wrongHostKey() : pki.serverKey()},
                                         "https"));
                l.caFile = ca(pki);
              },
          .command = Burn(), .exitCode = exitCode};
  if (exitCode == 0) {
    row.outLines = {kVerifiedLine};
    row.device = DeviceEnd::HoldsRecord;
  } else {
    row.errHas = Unreachable(reason);
    row.errLacks = kNoProductLookedFor;
  }
  return row;
}

std::vector<Row> TlsRows() {
  return {
      TlsRow("TlsRightCa", false, [](const TestPki& p) { return p.caCert(); }, 0),
      TlsRow("TlsWrongCa", false, [](const TestPki& p) { return p.otherCaCert(); }, 2, "证书不受信任"),
      TlsRow("TlsWrongHostName", true, [](const TestPki& p) { return p.caCert(); }, 2, "证书不受信任"),
      TlsRow("TlsGarbageCaFile", false,
             [](const TestPki& p) {
               WriteFile(p.dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
               return (p.dir / "garbage.pem").string();
             },
             2),
  };
}
INSTANTIATE_TEST_SUITE_P(Tls, FaultMatrix, ::testing::ValuesIn(TlsRows()), RowName);

Row EncodedIdRow(const std::string& name, const std::string& answer, int exitCode, std::vector<std::string> out) {
  return {.name = name, .server = ServerKind::Scripted,
          .arrange = [answer](FaultLine& l) { l.scripted->On("/webq57_encodeid.php", ServerAct::Ok(answer)); },
          .command = Burn(), .exitCode = exitCode, .outLines = std::move(out),
          .device = exitCode == 0 ? DeviceEnd::HoldsRecord : DeviceEnd::Untouched};
}

std::vector<Row> EncodedIdRows() {
  return {
      EncodedIdRow("EncodedIdShort", "ABCDEF", 1, {"错误代码:ABCDEF"}),
      EncodedIdRow("EncodedIdNotHex", "0123456789XY", 1, {"错误代码:0123456789XY"}),
      EncodedIdRow("EncodedIdWithCrLf", "0123456789AB\r\n", 0, {kVerifiedLine}),
  };
}
INSTANTIATE_TEST_SUITE_P(EncodedId, FaultMatrix, ::testing::ValuesIn(EncodedIdRows()), RowName);

// A probe that is not connected is named with the driver's words, a driver that cannot be loaded
// with its file and the reason; the box that sends the operator to the chip maker stays for the
// other faults.
Row ProbeRow(const std::string& name, std::function<void(FaultLine&)> arrange, const std::string& why,
             const std::string& box = "没有生成正确的ID信息，请重试或联系芯片厂家") {
  return {.name = name, .arrange = std::move(arrange), .command = Burn(), .exitCode = 1,
          .outLines = {"读取芯片ID失败:" + why}, .errHas = {"pelmo-cli: " + box}, .after = NoIdRequested};
}

std::vector<Row> ProbeRows() {
  const auto driverRow = [](const std::string& name, std::function<void(FaultLine&)> arrange, const std::string& reason) {
    Row row = ProbeRow(name, std::move(arrange), "无法加载驱动", "无法加载调试器驱动:");
    row.errHas.push_back(reason);
    row.errLacks.push_back("请重试或联系芯片厂家");
    return row;
  };
  return {
      ProbeRow("ProbeAbsent", [](FaultLine& l) { l.env.push_back("PELMO_SIM_PROBE_ABSENT=1"); }, "调试器未打开",
               "调试器未连接:No probe connected (PELMO_SIM_PROBE_ABSENT=1)"),
      ProbeRow("ProbeReadFailsOnce", [](FaultLine& l) { ASSERT_TRUE(l.DeviceFault("readmem-fail", 1)); },
               "读取错误 -1"),
      ProbeRow("ProbeReadFailsAlways", [](FaultLine& l) { l.env.push_back("PELMO_SIM_READMEM_FAIL=1"); },
               "读取错误 -1"),
      driverRow("DriverMissing", [](FaultLine& l) { l.driver = l.stationDir + "sim/no-such-driver.so"; },
                "sim/no-such-driver.so cannot open shared object file"),
      driverRow("DriverNotALibrary",
                [](FaultLine& l) {
                  l.driver = l.stationDir + "sim/libtext.so";
                  WriteFile(l.driver, "this is a text file, not a library\n");
                },
                "sim/libtext.so file too short"),
      driverRow("DriverWithoutReadMem",
                [](FaultLine& l) { l.driver = (BuildStationDir() / "sim" / "libjlinkarm_no_readmem.so").string(); },
                "libjlinkarm_no_readmem.so lacks JLINK_ReadMem"),
  };
}
INSTANTIATE_TEST_SUITE_P(Probe, FaultMatrix, ::testing::ValuesIn(ProbeRows()), RowName);

std::function<void(FaultLine&)> Fault(const std::string& kind, int n) {
  return [kind, n](FaultLine& l) { ASSERT_TRUE(l.DeviceFault(kind, n)); };
}

// A loader fault the retries get past: verified, with the failed attempts in the log.
Row RecoveredRow(const std::string& name, const std::string& kind, int n) {
  std::vector<std::string> out{"烧录失败", kVerifiedLine};
  for (int i = 1; i <= n; ++i) out.push_back("重试[" + std::to_string(i) + "]");
  return {.name = name, .arrange = Fault(kind, n), .command = Burn(), .exitCode = 0, .outLines = out,
          .device = DeviceEnd::HoldsRecord};
}

// A row whose loader never ends.
Row Hanging(Row row) {
  row.loaderHangs = true;
  return row;
}

// A loader fault on every attempt of the firmware: failed, serial kept.
Row FailedRow(const std::string& name, std::function<void(FaultLine&)> arrange, const std::string& attemptLine,
              DeviceEnd device = DeviceEnd::Untouched) {
  return {.name = name, .arrange = std::move(arrange), .command = Burn(), .exitCode = 1,
          .outLines = {"烧录:Q58A.hex...", attemptLine, "重试[2]", "本次烧录失败，请重试"}, .device = device};
}

std::vector<Row> LoaderRows() {
  return {
      Hanging(FailedRow("LoaderHangs", Fault("hang", 3), "超时,烧录未成功")),
      Hanging(FailedRow("BatchFileSleepsInBackground",
                        [](FaultLine& l) { l.WriteBatchFile("#!/bin/sh\nsleep 600 &\nwait\n"); }, "超时,烧录未成功")),
      RecoveredRow("LoaderDiesHalfwayOnce", "die-halfway", 1),
      FailedRow("LoaderDiesHalfwayAlways", Fault("die-halfway", 3), "烧录失败", DeviceEnd::IdAreaBlank),
      RecoveredRow("LoaderExitsNonzeroOnce", "exit-nonzero", 1),
      FailedRow("LoaderExitsNonzeroWithCleanLog", Fault("exit-nonzero", 3), "烧录失败"),
      RecoveredRow("LoaderEmptyLogOnce", "empty-log", 1),
      FailedRow("LoaderEmptyLogAlways", Fault("empty-log", 3), "烧录失败"),
      RecoveredRow("LoaderFailsOnce", "fail", 1),
      RecoveredRow("LoaderFailsTwice", "fail", 2),
      FailedRow("LoaderFailsThrice", Fault("fail", 3), "烧录失败"),
      {.name = "LoaderBackgroundsItself", .arrange = Fault("background", 1), .command = Burn(), .exitCode = 0,
       .outLines = {kVerifiedLine}, .device = DeviceEnd::HoldsRecord},
      {.name = "LoaderLeavesChild", .arrange = Fault("leave-child", 1), .command = Burn(), .exitCode = 0,
       .outLines = {kVerifiedLine}, .device = DeviceEnd::HoldsRecord},
      FailedRow("BatchFileMissing", [](FaultLine& l) { fs::remove(l.stationDir + "pelmo.sh"); }, "烧录失败"),
      FailedRow("BatchFileNotExecutable",
                [](FaultLine& l) { fs::permissions(l.stationDir + "pelmo.sh", fs::perms::owner_read | fs::perms::owner_write); },
                "烧录失败"),
      {.name = "FlashCommandLoaderHangs",
       .arrange =
           [](FaultLine& l) {
             WriteFile(l.stationDir + "Q58A.hex", Firmware(0x11));
             ASSERT_TRUE(l.DeviceFault("hang", 1));
           },
       .command = {"flash", "Q58A.hex"}, .exitCode = 1, .outLines = {"烧录:Q58A.hex...", "超时,烧录未成功"},
       .bound = 10s, .loaderHangs = true},
  };
}
INSTANTIATE_TEST_SUITE_P(Loader, FaultMatrix, ::testing::ValuesIn(LoaderRows()), RowName);

// Runs pelmo-cli with the station folder mounted read-only in a mount namespace of its own:
// root ignores file modes, a read-only mount it does not.
void ReadOnlyFolder(FaultLine& l) {
  const auto unshare = FindProgram("unshare");
  if (!unshare || RunProgram(*unshare, {"--mount", "true"}).exitCode != 0) {
    GTEST_SKIP() << "no private mount namespace here (unshare --mount fails): the read-only folder is not tested";
  }
  l.wrapper = {unshare->string(), "--mount", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
               l.stationDir};
}

std::vector<Row> FileRows() {
  const std::string goodLog =
      "Simulated flash loader for RSL10 (SWD)\nPages erased: 1\nBytes programmed: 256\nO.K.\n";
  return {
      FailedRow("LogsFolderIsAFile", [](FaultLine& l) { WriteFile(l.stationDir + "logs", "not a folder\n"); },
                "烧录失败"),
      FailedRow("StaleGoodLogAndLoaderCrash",
                [goodLog](FaultLine& l) {
                  fs::create_directories(l.stationDir + "logs");
                  WriteFile(l.stationDir + "logs/Q58A.log", goodLog);
                  ASSERT_TRUE(l.DeviceFault("crash", 3));
                },
                "烧录失败"),
      {.name = "StationFolderReadOnly",
       .arrange =
           [](FaultLine& l) {
             WriteFile(l.stationDir + "Q58A.hex", Firmware(0x77));
             ReadOnlyFolder(l);
           },
       // Nothing can be written there: the folder is named before anything else happens.
       .command = Burn(), .exitCode = 2, .errHas = {"数据文件夹无法写入:{dir} Read-only file system"}},
      {.name = "IdTemplateMissing", .arrange = [](FaultLine& l) { fs::remove(l.stationDir + "foo.hex"); },
       .command = Burn(), .exitCode = 1, .errHas = {"pelmo-cli: 打开文件失败:{dir}foo.hex"}},
      {.name = "IdTemplateGarbage",
       .arrange = [](FaultLine& l) { WriteFile(l.stationDir + "foo.hex", "garbage\x01\x02\n:zz\n"); },
       .command = Burn(), .exitCode = 2, .errHas = {"pelmo-cli: HEX文件无效:dst_foo.hex"}},
      {.name = "IdTemplateWithoutMarker",
       .arrange =
           [](FaultLine& l) {
             WriteFile(l.stationDir + "foo.hex", HexFile({Record(4, 0, {0x00, 0x15}),
                                                          Record(0, 0xA000, std::vector<std::uint8_t>(16, 0xEE)),
                                                          kEndRecord}));
           },
       .command = Burn(), .exitCode = 1, .errHas = {"pelmo-cli: ID模板缺少标记行:{dir}foo.hex"}},
  };
}
INSTANTIATE_TEST_SUITE_P(Files, FaultMatrix, ::testing::ValuesIn(FileRows()), RowName);

// A bad parameter file after a good import: the earlier image is gone and a burn with the
// parameters is refused before the probe is touched.
Row ParamsRow(const std::string& name, std::function<std::string(const std::string&)> make, int exitCode,
              std::vector<std::string> errHas) {
  return {.name = name, .server = ServerKind::Trial,
          .arrange =
              [make](FaultLine& l) {
                l.WriteSettings();
                const std::string sample = ReadFile(l.stationDir + "Q57parameters.txt");
                const Outcome good = l.RunCli({"import-params", l.stationDir + "Q57parameters.txt"}, 30s, "good");
                ASSERT_EQ(good.exitCode, 0) << good.err;
                ASSERT_TRUE(fs::exists(l.stationDir + "dst_q58_parameters.hex"));
                WriteFile(l.root.path() / "p.txt", make(sample));
              },
          .command = {"import-params", "{root}p.txt"}, .exitCode = exitCode, .errHas = std::move(errHas),
          .after =
              [](FaultLine& l, const Outcome&) {
                EXPECT_FALSE(fs::exists(l.stationDir + "dst_q58_parameters.hex"));
                auto burn = Burn();
                burn.push_back("--params");
                const Outcome o = l.RunCli(burn, 30s, "burn");
                EXPECT_EQ(o.exitCode, 2) << o.out << o.err;
                EXPECT_NE(o.err.find("pelmo-cli: 验配参数无效，请重新导入参数文件"), std::string::npos) << o.err;
                EXPECT_FALSE(HasLine(o.err, kVerifiedLine));
                EXPECT_EQ(JsonField(o.out, "next_serial"), std::to_string(kSerial));
              }};
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<Row> ParamsRows() {
  const std::vector<std::string> formatWrong = {"格式不对: "};
  return {
      ParamsRow("ParamsEmptyFile", [](const std::string&) { return std::string(); }, 1, formatWrong),
      ParamsRow("ParamsBinaryBytes",
                [](const std::string&) {
                  std::string bytes;
                  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 37) & 0xFF);
                  return bytes;
                },
                1, formatWrong),
      ParamsRow("ParamsUtf16Text",
                [](const std::string& sample) {
                  std::string wide = "\xFF\xFE";
                  for (const char c : sample) {
                    wide += c;
                    wide += '\0';
                  }
                  return wide;
                },
                1, formatWrong),
      ParamsRow("ParamsBlockWith99Numbers", [](const std::string& s) { return Replaced(s, " 58 1 0\",", " 58 1\","); },
                1, {"格式不对:  20 21 20 10 20 36"}),
      ParamsRow("ParamsBlockWith101Numbers",
                [](const std::string& s) { return Replaced(s, " 58 1 0\",", " 58 1 0 7\","); }, 1,
                {"格式不对:  20 21 20 10 20 36"}),
      ParamsRow("ParamsBlockMissing", [](const std::string& s) { return s.substr(0, s.rfind("\"mem5:")); }, 1,
                {"格式不对: \n"}),
  };
}
INSTANTIATE_TEST_SUITE_P(Params, FaultMatrix, ::testing::ValuesIn(ParamsRows()), RowName);

std::vector<Row> SettingsRows() {
  return {
      {.name = "SettingsMalformedToml", .arrange = [](FaultLine& l) { l.tomlText = "[server\nbase_url = \n"; },
       .command = Burn(), .exitCode = 2, .errHas = {"settings: "}},
      {.name = "SettingsWrongShape", .arrange = [](FaultLine& l) { l.tomlText = "server = \"x\"\n"; },
       .command = Burn(), .exitCode = 2, .errHas = {"settings: "}},
      {.name = "SettingsUnknownKey", .arrange = [](FaultLine& l) { l.extraToml = "loader_colour = \"red\"\n"; },
       .command = Burn(), .exitCode = 0, .outLines = {kVerifiedLine}, .errHas = {"settings: ", "loader_colour"},
       .device = DeviceEnd::HoldsRecord},
  };
}
INSTANTIATE_TEST_SUITE_P(Settings, FaultMatrix, ::testing::ValuesIn(SettingsRows()), RowName);

// Before the row: another unit (chip FEDCBA9876543210, a device of its own) burned with `serial`,
// and that serial then set to `recorded` in the record, as a planted or damaged row would have it.
void AnotherUnitBurned(FaultLine& l, const std::string& serial, const std::string& recorded) {
  const std::string other = l.root.dir() + "other.rsl10";
  ASSERT_TRUE(NewSimDevice(other, "FEDCBA9876543210"));
  l.WriteSettings();
  const Outcome first = l.RunCli(Burn("Q58A", serial), 30s, "first", {"PELMO_SIM_TARGET=" + other});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  if (recorded == serial) return;
  const auto sqlite3 = FindProgram("sqlite3");
  ASSERT_TRUE(sqlite3) << "sqlite3 not found (scripts/setup installs it)";
  // The record file keeps the serial's reservation beside the burn: both are moved.
  const auto set = RunProgram(*sqlite3, {l.stationDir + "pelmo-records.sqlite",
                                         "UPDATE burns SET serial = " + recorded + " WHERE serial = " + serial +
                                             "; UPDATE serial_reservations SET serial = " + recorded +
                                             " WHERE serial = " + serial});
  ASSERT_EQ(set.exitCode, 0) << set.err;
}

// The one encoded-ID request is the other unit's: the row's burn asked for none.
void OnlyTheOtherUnitsIdRequested(FaultLine& l, const Outcome&) {
  const std::string log = ReadFile(l.requestLog());
  int requests = 0;
  for (auto at = log.find("webq57_encodeid"); at != std::string::npos; at = log.find("webq57_encodeid", at + 1)) ++requests;
  EXPECT_EQ(requests, 1) << log;
}

std::vector<Row> SerialRows() {
  const std::vector<std::string> outOfRange = {"pelmo-cli: 请输入一个 100000 至 999999 之间的整数。"};
  const std::vector<std::string> next = {"burn", "--model", "Q58A", "--serial", "next", "--user", kLineUser,
                                         "--password-file", "{pw}"};
  return {
      {.name = "Serial99999", .command = Burn("Q58A", "99999"), .exitCode = 2, .errHas = outOfRange,
       .after = NoIdRequested},
      {.name = "Serial1000000", .command = Burn("Q58A", "1000000"), .exitCode = 2, .errHas = outOfRange,
       .after = NoIdRequested},
      {.name = "SerialNotANumber", .command = Burn("Q58A", "abc"), .exitCode = 2, .errHas = {"--serial"}},
      // "next" after the last serial of the range says that the range is used up.
      {.name = "SerialNextAfter999999",
       .arrange = [](FaultLine& l) { AnotherUnitBurned(l, "999999", "999999"); },
       .command = next, .exitCode = 2, .errHas = {"pelmo-cli: 序列号已用完(999999)"},
       .after = OnlyTheOtherUnitsIdRequested},
      // A serial outside the range in the record is no number to count from (2147483647 once
      // made "next" propose -2147483648).
      {.name = "SerialNextOverARecordedSerialOutOfRange",
       .arrange = [](FaultLine& l) { AnotherUnitBurned(l, "123456", "2147483647"); },
       .command = Burn("Q58A", "next"), .outLines = {"序列号:100000"}, .device = DeviceEnd::HoldsRecord,
       .serialTaken = "100000"},
  };
}
INSTANTIATE_TEST_SUITE_P(Serial, FaultMatrix, ::testing::ValuesIn(SerialRows()), RowName);

// --- the station told to end while its loader hangs, and a second station on its folder ---

struct SignalRow {
  std::string name;
  int signal;
};

void PrintTo(const SignalRow& row, std::ostream* os) { *os << row.name; }

class LoaderInterrupted : public ::testing::TestWithParam<SignalRow> {
 protected:
  FaultLine line;
};

TEST_P(LoaderInterrupted, Row) {
  const SignalRow& row = GetParam();
  ASSERT_TRUE(line.deviceReady);
  ASSERT_TRUE(line.StartTrial());
  line.loaderTimeoutMs = 20000;
  line.WriteSettings();
  ASSERT_TRUE(line.DeviceFault("hang", 1));
  auto burn = line.StartCli(Burn());
  ASSERT_TRUE(line.WaitForLoader(20s)) << "the loader never started";
  // The loader has written the line before its hang: it sleeps now.
  const std::string loaderLog = line.stationDir + "logs/Q58A.log";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(loaderLog).find("Connecting to target...") != std::string::npos; }, 10s))
      << ReadFile(loaderLog);

  const auto sent = Clock::now();
  burn->Signal(row.signal);
  ASSERT_TRUE(burn->Wait(5s)) << "pelmo-cli did not end after signal " << row.signal;
  const auto left = ProcessesLeftAfter(line.stationDir, 1000ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    Clock::now() - sent));
  EXPECT_TRUE(left.empty()) << "left running 1 s after the signal: " << (left.empty() ? "" : left.front());
  EXPECT_LT(Clock::now() - sent, 1500ms);

  const std::string out = burn->out();
  if (row.signal == SIGKILL) {
    EXPECT_EQ(burn->signal(), SIGKILL);
  } else {
    EXPECT_EQ(burn->exitCode(), 128 + row.signal) << burn->err();
    EXPECT_TRUE(HasLine(burn->err(), "烧录被中断")) << burn->err();  // with --json the log is on stderr
    EXPECT_EQ(JsonField(out, "verdict"), "interrupted") << out;
    EXPECT_EQ(JsonField(out, "next_serial"), std::to_string(kSerial)) << out;
  }
  EXPECT_FALSE(HasLine(burn->err(), kVerifiedLine));
  EXPECT_TRUE(ReadFile(line.device) == line.deviceBefore) << "the device was changed";
  for (const auto& f : FilesBelow(line.stationDir)) {
    EXPECT_EQ(f.filename().string().find(".tmp-"), std::string::npos) << f;
    EXPECT_EQ(ReadFile(f).find(kLinePassword), std::string::npos) << "password in " << f;
  }
  EXPECT_EQ(burn->err().find(kLinePassword), std::string::npos);
  EXPECT_EQ(ReadFile(line.requestLog()).find(kLinePassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signal, LoaderInterrupted,
                         ::testing::Values(SignalRow{"CtrlC", SIGINT}, SignalRow{"Sigterm", SIGTERM},
                                           SignalRow{"SigkillOfStation", SIGKILL}),
                         [](const ::testing::TestParamInfo<SignalRow>& i) { return i.param.name; });

TEST(SecondStation, RefusedWhileTheFirstBurns) {
  FaultLine line;
  ASSERT_TRUE(line.deviceReady);
  ASSERT_TRUE(line.StartTrial());
  line.loaderTimeoutMs = 20000;
  line.WriteSettings();
  ASSERT_TRUE(line.DeviceFault("hang", 1));
  auto first = line.StartCli(Burn(), "first");
  ASSERT_TRUE(line.WaitForLoader(20s)) << "the loader never started";

  const Outcome second = line.RunCli(Burn("Q58A", "123457"), 10s, "second");
  ASSERT_TRUE(second.ended);
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_NE(second.err.find("另一个工作站程序正在使用此文件夹:" + line.stationDir), std::string::npos) << second.err;
  EXPECT_FALSE(HasLine(second.out, kVerifiedLine));
  // The second station asked the server for nothing.
  EXPECT_EQ(ReadFile(line.requestLog()).find("serial=123457"), std::string::npos);

  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait(5s));
  EXPECT_EQ(first->exitCode(), 128 + SIGTERM);
  const auto left = ProcessesLeftAfter(line.stationDir, 1000ms);
  EXPECT_TRUE(left.empty()) << "left running: " << (left.empty() ? "" : left.front());
  EXPECT_TRUE(ReadFile(line.device) == line.deviceBefore);
}

// A station killed (SIGKILL) while it waits for the encoded ID, which the server may have issued
// by then: the next start never offers that serial to another chip, and the killed unit, pressed
// again, takes it back. (Once the next start offered it again, the server answered E13 and every
// unit after it failed.)
TEST(KilledWaitingForTheId, TheSerialAskedForStaysWithItsChip) {
  FaultLine line;
  ASSERT_TRUE(line.deviceReady);
  line.StartScripted();
  line.scripted->On("/webq57_encodeid.php", {ServerAct::Kind::Hold, ""});
  line.WriteSettings();
  const std::vector<std::string> next = {"burn", "--model", "Q58A", "--serial", "next", "--guest"};
  const auto asked = [&] {
    const auto lines = line.scripted->requestLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("webq57_encodeid") != std::string::npos; });
  };
  {
    auto killed = line.StartCli(next, "killed");
    ASSERT_TRUE(WaitUntil(asked, 20s)) << "no encoded-ID request";
    killed->Signal(SIGKILL);
    ASSERT_TRUE(killed->Wait(5s));
    EXPECT_EQ(killed->signal(), SIGKILL);
    EXPECT_TRUE(HasLine(killed->out(), "序列号:100000")) << killed->out();
  }
  line.scripted->On("/webq57_encodeid.php", ServerAct::Ok(kScriptedId));
  const std::string other = line.root.dir() + "other.rsl10";
  ASSERT_TRUE(NewSimDevice(other, "FEDCBA9876543210"));
  const Outcome another = line.RunCli(next, 30s, "another", {"PELMO_SIM_TARGET=" + other});
  EXPECT_EQ(another.exitCode, 0) << another.out << another.err;
  EXPECT_TRUE(HasLine(another.out, "序列号:100001")) << another.out;
  // The server's ID for the killed unit (the scripted server answers one ID to every request).
  const std::string killedUnitsId = "ABCDEF012345";
  line.scripted->On("/webq57_encodeid.php", ServerAct::Ok(killedUnitsId));
  const Outcome again = line.RunCli(next, 30s, "again");
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(HasLine(again.out, "序列号:100000")) << again.out;
  EXPECT_EQ(line.ReadDevice(0x0015A000, 16), killedUnitsId + HexOf("100000") + "FFFFFFFF");
}

}  // namespace
}  // namespace pelmo::test
