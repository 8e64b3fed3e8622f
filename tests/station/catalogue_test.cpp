/*
 * Logs a station in against a real HTTP server on this machine and checks what becomes of the
 * answer: the catalogue shown, the files fetched, the log lines and the boxes. A test sets the
 * reply with Answer(), calls OnLogin(), and then reads the recording UI, the station's product
 * list and the requests the server noted. The server handles requests on threads of its own, so a
 * mutex guards the reply and the two request lists while it does. Further tests call the text and
 * lookup functions directly, without a server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/link_texts.h"
#include "station/station.h"
#include "tests/support/local_http_server.h"
#include "tests/support/recording_ui.h"
#include "tests/support/temp_dir.h"

namespace pelmo::station {
namespace {

// A production server whose login answer the test sets; "{b}" in it stands for the server's
// base URL. Products are served at /p/<name>, and the order of the fetches is kept.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With one of these set, requests to the local server could be sent to a proxy instead.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    auto& s = m_server.server();
    s.Post("/webq57_checkburn_form.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      logins.push_back(req.get_param_value("username") + ":" + req.get_param_value("password"));
      res.set_content(m_answer, "text/plain");
    });
    s.Get(R"(/p/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      const std::string name = req.matches[1];
      // Noted before the answer is chosen, so a fetch that ends in 404 counts too and the order
      // covers failures.
      fetched.push_back(name);
      // Names starting with "missing" stand for products whose download fails.
      if (name.rfind("missing", 0) == 0) {
        res.status = 404;
        res.set_content("not here", "text/plain");
      } else {
        res.set_content("content of " + name, "application/octet-stream");
      }
    });
    // A fatal failure in SetUp makes the test framework skip the test body, so m_station is not
    // used while it is still null.
    ASSERT_TRUE(m_server.Start());
    StationOptions options;
    options.exeDir = m_dir.dir();
    options.settings.serverBaseUrl = m_server.base();
    m_station = std::make_unique<Station>(std::move(options), ui);
  }

  // Replaces each "{b}", starting from the front again after every replacement; it ends because
  // the base URL itself holds no "{b}".
  [[nodiscard]] std::string Expand(std::string text) const {
    for (auto at = text.find("{b}"); at != std::string::npos; at = text.find("{b}")) {
      text.replace(at, 3, m_server.base());
    }
    return text;
  }

  // The address is filled in now and not when the server replies, so the handler can send the text
  // as it stands.
  void Answer(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_answer = Expand(text);
  }

  [[nodiscard]] std::string Local(const std::string& name) const { return test::ReadFile(m_dir.path() / name); }
  Station& station() { return *m_station; }

  test::RecordingUi ui;
  std::vector<std::string> logins;
  std::vector<std::string> fetched;

 private:
  test::TempDir m_dir;
  test::LocalHttpServer m_server;
  std::mutex m_mutex;
  std::string m_answer;
  // Declared last and therefore destroyed first: the station goes before the server, the folder
  // and the UI it refers to.
  std::unique_ptr<Station> m_station;
};

// Each case gets a folder, a station and a cleared UI of its own, so the files found afterwards
// are exactly those this login wrote.
TEST_F(CatalogueTest, LoginAnswerBecomesTheCatalogue) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> items;
    std::vector<std::string> fetched;
    std::vector<std::string> log;
    std::vector<std::string> files;  // local HEX files afterwards
  };
  // Entries are divided by "|" and their fields by ",", and empty entries are dropped. In the row
  // of bad names the last entry has an empty name, so the log shows its address instead. A
  // duplicate name is listed twice and fetched twice into one file.
  const Case cases[] = {
      {"two entries", "Q58A,{b}p/a1|Q58B,{b}p/b1", {"Q58A", "Q58B"}, {"a1", "b1"}, {}, {"Q58A.hex", "Q58B.hex"}},
      {"trailing and doubled bars", "||Q58A,{b}p/a1||Q58B,{b}p/b1|", {"Q58A", "Q58B"}, {"a1", "b1"}, {},
       {"Q58A.hex", "Q58B.hex"}},
      {"one entry without a bar", "Q58A,{b}p/a1", {"Q58A"}, {"a1"}, {}, {"Q58A.hex"}},
      {"names that are not plain file names",
       "A B,{b}p/x|C&D,{b}p/x|E\\F,{b}p/x|../G,{b}p/x|%H,{b}p/x|Q58B,{b}p/b1|,{b}p/x", {"Q58B"}, {"b1"},
       {"产品名无效:A B", "产品名无效:C&D", "产品名无效:E\\F", "产品名无效:../G", "产品名无效:%H", "产品名无效:{b}p/x"},
       {"Q58B.hex"}},
      {"fields after the second are ignored", "Q58A,{b}p/a1,extra,more", {"Q58A"}, {"a1"}, {}, {"Q58A.hex"}},
      {"line break ends the address, not the name", "Q58A,{b}p/a1\r\n", {"Q58A"}, {"a1"}, {}, {"Q58A.hex"}},
      {"line break after the last bar is no entry", "Q58A,{b}p/a1|\r\n", {"Q58A"}, {"a1"}, {}, {"Q58A.hex"}},
      {"entry without an address is listed, not fetched", "Q58A|Q58B,|Q58C,{b}p/c1", {"Q58A", "Q58B", "Q58C"},
       {"c1"}, {"没有下载地址:Q58A", "没有下载地址:Q58B"}, {"Q58C.hex"}},
      {"five characters, no comma", "abcde", {"abcde"}, {}, {"没有下载地址:abcde"}, {}},
      {"failed download is logged, the rest still fetched", "Q58A,{b}p/missing|Q58B,{b}p/b1", {"Q58A", "Q58B"},
       {"missing", "b1"}, {"下载失败:Q58A"}, {"Q58B.hex"}},
      {"duplicates: the later fetch wins", "Q58A,{b}p/first|Q58A,{b}p/second", {"Q58A", "Q58A"},
       {"first", "second"}, {}, {"Q58A.hex"}},
      {"chinese name", "助听器,{b}p/zh", {"助听器"}, {"zh"}, {}, {"助听器.hex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir fresh;
    // Assigning keeps the same object, so the fixture's station, which refers to it, stays valid.
    ui = test::RecordingUi{};
    fetched.clear();
    StationOptions options;
    options.exeDir = fresh.dir();
    // Copies the fixture's settings, which point at the running local server.
    options.settings = station().settings();
    Station s(std::move(options), ui);
    Answer(c.answer);

    s.OnLogin();

    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(ui.catalogue, c.items);
    EXPECT_EQ(ui.catalogueSelection, c.items.empty() ? -1 : 0);
    EXPECT_EQ(s.selection(), ui.catalogueSelection);
    ASSERT_EQ(s.productList().size(), c.items.size());
    // The list keeps the whole entry, address included, so just its beginning is compared with the
    // name.
    for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(s.productList()[i].rfind(c.items[i], 0), 0u) << i;
    EXPECT_EQ(fetched, c.fetched);
    std::vector<std::string> log;
    for (const auto& line : c.log) log.push_back(Expand(line));
    EXPECT_EQ(ui.log, log);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(fresh.path())) files.push_back(e.path().filename().string());
    // A directory is read in no particular order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    // With a single file left, the last fetch must be the one that wrote it. For the duplicate
    // this proves the rule: Q58A.hex holds "content of second".
    if (!c.fetched.empty() && c.files.size() == 1) {
      EXPECT_EQ(test::ReadFile(fresh.path() / c.files[0]), "content of " + c.fetched.back());
    }
  }
}

TEST_F(CatalogueTest, EntriesAreKeptAsTheyCame) {
  Answer("Q58A,{b}p/a1\r\n");
  station().OnLogin();
  ASSERT_EQ(station().productList().size(), 1u);
  // The line break is cut off when the address is used for the download, yet stays in the stored
  // entry.
  EXPECT_EQ(station().productList()[0], "Q58A," + station().settings().serverBaseUrl + "p/a1\r\n");
}

TEST_F(CatalogueTest, SecondLoginReplacesTheCatalogue) {
  Answer("Q58A,{b}p/a1|Q58B,{b}p/b1");
  station().OnLogin();
  // Moves the selection to an index that the next catalogue, with its single entry, no longer has;
  // it must go back to 0.
  station().SelectModel(1);
  Answer("Q58C,{b}p/c1");
  station().OnLogin();
  EXPECT_EQ(ui.catalogue, std::vector<std::string>{"Q58C"});
  EXPECT_EQ(station().selection(), 0);
  EXPECT_EQ(ui.catalogueSelection, 0);
  EXPECT_EQ(station().productList().size(), 1u);
  EXPECT_EQ(ui.catalogueChanges, 2);
}

TEST_F(CatalogueTest, RefusedLoginKeepsEverything) {
  Answer("Q58A,{b}p/a1|Q58B,{b}p/b1");
  station().OnLogin();
  // Selecting the second entry lets the end of the test tell "kept" from "reset to 0".
  station().SelectModel(1);
  const auto list = station().productList();
  const std::string fileBefore = Local("Q58A.hex");
  // The first login's two fetches are dropped, so an empty list at the end means the refusals
  // fetched nothing.
  fetched.clear();

  // The station's text first, then what the server answered and, for its codes, what they mean.
  const std::pair<std::string, std::string> refusals[] = {
      {"E01", "返回信息错误\n服务器回答:E01，用户名或密码错误"},
      {"E03\n", "返回信息错误\n服务器回答:E03，该账号没有可下载的产品"},
      {"abcd", "返回信息错误\n服务器回答:abcd"},
      {"", "返回信息错误\n服务器没有回答任何内容"},
      {"登录失败", "返回信息错误\n服务器回答:登录失败"},
      {"E\x1b[7", "返回信息错误\n服务器回答:E[7"},
  };
  // The length separates a refusal from a catalogue: "abcd" is refused here, while "abcde" in the
  // table above becomes a product. 登录失败 has four characters but twelve bytes in UTF-8 and is
  // refused as well, so bytes would be the wrong measure. The station keeps running across the
  // cases, and none of them may disturb what the first login left.
  for (const auto& [refusal, box] : refusals) {
    Answer(refusal);
    station().OnLogin();
    ASSERT_FALSE(ui.boxes.empty()) << refusal;
    EXPECT_EQ(ui.boxes.back().text, box);
    EXPECT_EQ(ui.boxes.back().caption, "");
    EXPECT_EQ(ui.boxes.back().icon, BoxIcon::None);
    EXPECT_FALSE(ui.boxes.back().applicationWide);
  }
  // One box per refusal, no more.
  EXPECT_EQ(ui.boxes.size(), std::size(refusals));
  EXPECT_EQ(station().productList(), list);
  EXPECT_EQ(station().selection(), 1);
  EXPECT_EQ(ui.catalogueChanges, 1);
  EXPECT_TRUE(fetched.empty());
  EXPECT_EQ(Local("Q58A.hex"), fileBefore);
}

// A port nobody listens on: bound once, then released.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, which makes the system choose a free one at bind; getsockname then
  // needs the buffer's size to report which.
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The port is stored in network byte order.
  return ntohs(addr.sin_port);
}

TEST_F(CatalogueTest, ServerThatCannotBeReachedIsARefusalAndSaysWhy) {
  struct Case {
    std::string baseUrl;
    net::HttpResult result;
    std::string box;  ///< "{b}" stands for the base URL
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", net::HttpResult::Failed, "无法连接服务器:{b} 连接被拒绝"},
      // Refused by the station's own rules before any traffic: no word of a connection.
      {"ftp://127.0.0.1/", net::HttpResult::Refused, "返回信息错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseUrl);
    test::RecordingUi seen;
    StationOptions options;
    // No product is downloaded in these cases, so the folder need not exist.
    options.exeDir = "/nonexistent/";
    options.settings.serverBaseUrl = c.baseUrl;
    Station s(std::move(options), seen);
    const LoginReport report = s.OnLogin();
    EXPECT_TRUE(report.refused);
    // Both cases count as a refused login; the transfer result tells a server that did not answer
    // from an address the station would not call.
    EXPECT_EQ(report.transfer.result, c.result);
    EXPECT_FALSE(report.transfer.reason.empty());
    std::string box = c.box;
    if (const auto at = box.find("{b}"); at != std::string::npos) box.replace(at, 3, c.baseUrl);
    ASSERT_EQ(seen.boxes.size(), 1u);
    EXPECT_EQ(seen.boxes[0].text, box);
    // The reason stays in the log list after the box is gone.
    if (c.result == net::HttpResult::Failed) {
      EXPECT_EQ(seen.log, std::vector<std::string>{box});
    }
    EXPECT_EQ(seen.catalogueChanges, 0);
  }
}

TEST(AnswerShown, FirstLineWithoutControlCharactersAtMostEightyCharacters) {
  const std::string eighty(80, 'x');
  // Eighty characters of three bytes each, 240 bytes in UTF-8, so a limit counted in bytes would
  // cut this text far too early.
  const std::string chinese80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "错";
    return s;
  }();
  // The limit applies after control characters are removed: "<html>[2J" takes 9 characters, which
  // leaves room for 71 of the x's, hence substr(9). The literal with \x07 is split because the "c"
  // after it would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"E01", "E01"},
      {"E01\r\nsecond line", "E01"},
      {"\nafter a blank first line", ""},
      {"a\tb\x07" "c\x7f", "abc"},
      {eighty + "y", eighty},
      {chinese80 + "多", chinese80},  // cut between characters, never inside one
      {"<html>\x1b[2J" + eighty, "<html>[2J" + eighty.substr(9)},
  };
  for (const auto& [answer, shown] : cases) EXPECT_EQ(AnswerShown(answer), shown) << answer;
}

TEST(ModelIndex, ExactNameFirstThenTheOneThatDiffersOnlyInCase) {
  // "q58b" matches index 2 exactly although index 1 also fits without regard to case. "Q58b"
  // matches neither exactly and both loosely, so it gives nothing, and "Q58" shows that a mere
  // prefix is no match.
  const std::vector<std::string> catalogue{"Q58A", "Q58B", "q58b", "Q58-Pro"};
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"Q58A", 0}, {"q58a", 0}, {"Q58B", 1}, {"q58b", 2}, {"Q58b", std::nullopt},  // two differ only in case
      {"q58-pro", 3}, {"Q58", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(ModelIndex(catalogue, name), index) << name;
}

TEST(ServerUnreachable, NamesTheServerAndTheReasonInWords) {
  const std::string base = "https://line.example:8443/";
  struct Case {
    net::TransferInfo transfer;
    std::optional<std::string> text;
  };
  using net::HttpResult;
  using net::LinkFailure;
  // An HTTP status that marks an error is reported ahead of the reason, as with 404, and even when
  // the transfer itself went through, as with 502. A known link failure has its own words, and
  // anything else shows the raw reason. A reply the station itself refused is not a connection
  // problem, so it gives no text.
  const Case cases[] = {
      {{HttpResult::Failed, 0, "Connection refused", LinkFailure::Refused}, "无法连接服务器:" + base + " 连接被拒绝"},
      {{HttpResult::TimedOut, 0, "Connection timed out", LinkFailure::TimedOut}, "无法连接服务器:" + base + " 连接超时"},
      {{HttpResult::Failed, 0, "Could not resolve host", LinkFailure::NameNotFound}, "无法连接服务器:" + base + " 找不到服务器名称"},
      {{HttpResult::Failed, 0, "SSL certificate problem", LinkFailure::CertificateNotTrusted},
       "无法连接服务器:" + base + " 证书不受信任"},
      {{HttpResult::Ok, 502, "", LinkFailure::None}, "无法连接服务器:" + base + " HTTP状态502"},
      {{HttpResult::Failed, 404, "the server answered with status 404", LinkFailure::Other},
       "无法连接服务器:" + base + " HTTP状态404"},
      {{HttpResult::Failed, 0, "Received HTTP/0.9 when not allowed", LinkFailure::Other},
       "无法连接服务器:" + base + " Received HTTP/0.9 when not allowed"},
      {{HttpResult::Ok, 200, "", LinkFailure::None}, std::nullopt},
      {{HttpResult::Ok, 0, "", LinkFailure::None}, std::nullopt},
      {{HttpResult::Refused, 200, "the reply is larger than 1048576 bytes", LinkFailure::Other}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfer.reason + " " + std::to_string(c.transfer.httpStatus));
    const auto text = ServerUnreachableText(base, c.transfer);
    // ASSERT, because the comparison below reads c.text and relies on both being present together.
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (text) {
      EXPECT_EQ(Render(*text), *c.text);
    }
  }
}

TEST_F(CatalogueTest, CredentialsGoToTheServer) {
  // A refusal keeps the test to the login itself, with no catalogue and no downloads.
  Answer("E01");
  station().OnLogin();  // the guest account by default
  // A space, "&" and "=" would break up a form body if sent as they are; arriving whole shows that
  // they were encoded.
  station().SetCredentials("op 1", "p&w=1");
  station().OnLogin();
  EXPECT_EQ(logins, (std::vector<std::string>{"guest:guest", "op 1:p&w=1"}));
}

}  // namespace
}  // namespace pelmo::station
