/*
 * Runs CHttpClient against small servers on the loopback address and checks three things: the
 * exact bytes sent, the text or file that results, and the account left in lastTransfer(). Most
 * tests walk a table of cases and give each case its own client, so no state carries over. Forms
 * and downloads follow different rules: a form's answer is handed over whatever the HTTP status,
 * while a download touches its target only after a whole, successful reply. Answers start as
 * "stale" and targets often as "OLD", so that a value left alone can be told from one cleared or
 * replaced.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/exe_path.h"
#include "tests/support/local_http_server.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace pelmo::net {
namespace {

using test::RawHttpServer;

// Loopback traffic must not be sent to a proxy of the machine running the tests.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the variables are gone before a client exists. They are removed
  // for the whole process and not put back afterwards.
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }

  // Short waits so that stalls and time-outs end within a few seconds. The silence limit works on
  // the transfer rate over the last seconds, so a stalled test transfer moves at most a byte.
  static HttpLimits QuickLimits() {
    // Fields not set here keep their defaults, among them the total limits. The connect waits end
    // the cases whose connection is never answered, and receiveStall ends those where the server
    // accepts and then goes quiet.
    HttpLimits limits;
    limits.formConnect = std::chrono::milliseconds(300);
    limits.downloadConnect = std::chrono::milliseconds(300);
    limits.receiveStall = std::chrono::milliseconds(1000);
    return limits;
  }
};

// Lists bare file names, without going into subfolders. Directory iteration has no fixed order, so
// the names are sorted to compare equal to a literal list. Tests use it to catch leftovers under
// names they could not predict, such as a partial download.
std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Compares the whole request as one string, so a header that is added, dropped, reordered or
// spelled differently fails the test. The version is part of that: requests go out as HTTP/1.0.
TEST_F(HttpClientTest, FormRequestGoesOutExactly) {
  struct Case {
    const char* verb;
    const char* body;
    // Holds Content-Length, the blank line and the body, the only parts besides the verb that
    // differ between cases. A null body must still send "Content-Length: 0", and a GET carries its
    // body just as a POST does: "a=1" gives a length of 3.
    std::string expectedTail;  // from the request line's path on
  };
  const std::string headers =
      "User-Agent: PELMO\r\nAccept: *,*/*\r\nAccept-Language: zh-cn\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string big(3000, 'v');  // long enough that a client might ask "Expect: 100-continue"
  const Case cases[] = {
      {"POST", "username=guest&password=guest", "Content-Length: 29\r\n\r\nusername=guest&password=guest"},
      {"POST", nullptr, "Content-Length: 0\r\n\r\n"},
      {"GET", "a=1", "Content-Length: 3\r\n\r\na=1"},
      {"POST", big.c_str(), "Content-Length: 3000\r\n\r\n" + big},
  };
  for (const auto& c : cases) {
    // Content-Length 2 matches "ok", so the client has a complete reply and any failure comes from
    // the request side.
    RawHttpServer server("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    CHttpClient client("PELMO");
    std::string answer;
    ASSERT_EQ(client.SendForm(c.verb, server.url("/form.php?x=1"), c.body, answer), HttpResult::Ok) << c.verb;
    EXPECT_EQ(answer, "ok");
    // Must stop the test on failure, because the next check indexes the first request. It also
    // shows that the client did not send the form twice.
    ASSERT_EQ(server.requests().size(), 1u);
    // The port is chosen at run time, so the Host line has to be built for each server.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    EXPECT_EQ(server.requests()[0], std::string(c.verb) + " /form.php?x=1 HTTP/1.0\r\n" + host + headers + c.expectedTail)
        << c.verb << " " << (c.body ? std::strlen(c.body) : 0);
  }
}

// A form answer is the body after conversion to station text, and the status does not matter: the
// 404 page still yields Ok and its HTML. Bytes that are not valid UTF-8 become question marks, so
// A, C3, (, B, FF reads "A?(B?".
TEST_F(HttpClientTest, ReplyBodyBecomesStationTextWhateverTheStatus) {
  struct Case {
    const char* name;
    std::string reply;
    std::string answer;
  };
  // One full chunk of 10240 bytes. In the zero byte case 5 letters, the zero and 10234 more
  // letters fill it exactly, so "next" starts the following chunk. The zero cuts only the rest of
  // its own chunk, which leaves "aaaaa" followed by "next".
  const std::string chunk(10240, 'a');
  const Case cases[] = {
      {"404 page", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>Not Found</html>",
       "<html>Not Found</html>"},
      {"chinese", "HTTP/1.0 200 OK\r\n\r\n返回信息错误", "返回信息错误"},
      {"invalid utf-8", "HTTP/1.0 200 OK\r\n\r\nA\xC3(B\xFF", "A?(B?"},
      {"zero byte", "HTTP/1.0 200 OK\r\n\r\n" + chunk.substr(0, 5) + std::string(1, '\0') + chunk.substr(6) + "next",
       chunk.substr(0, 5) + "next"},
      {"empty body", "HTTP/1.0 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    RawHttpServer server(c.reply);
    CHttpClient client("PELMO");
    // Starts with text in it, so a reply without a body must actively clear the answer to pass.
    std::string answer = "stale";
    EXPECT_EQ(client.PostForm(server.url("/f.php"), "a=b", answer), HttpResult::Ok) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

// Refusal has to come from looking at the URL alone. An address without any scheme is refused as
// well, rather than being taken for http.
TEST_F(HttpClientTest, OtherSchemesAreRefusedWithoutTraffic) {
  // The listener's address is used in the URLs that name a network host, so a connection attempt
  // would show up as pending.
  test::LoopbackListener listener;
  const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port());
  test::TempDir dir;
  for (const std::string& url : std::vector<std::string>{"ftp://" + hostPort + "/a.hex", "file:///etc/hostname", "gopher://" + hostPort + "/",
                                hostPort + "/a.hex", ""}) {
    CHttpClient client("PELMO");
    std::string answer = "stale";
    EXPECT_EQ(client.PostForm(url, "a=b", answer), HttpResult::Refused) << url;
    EXPECT_EQ(answer, "") << url;
    EXPECT_EQ(client.lastTransfer().result, HttpResult::Refused) << url;
    // A status of 0 means that no HTTP reply was received.
    EXPECT_EQ(client.lastTransfer().httpStatus, 0) << url;
    EXPECT_NE(client.lastTransfer().reason, "") << url;
    EXPECT_EQ(client.DownloadToFile(url, dir.dir() + "a.hex"), HttpResult::Refused) << url;
    EXPECT_EQ(client.lastTransfer().result, HttpResult::Refused) << url;
    EXPECT_FALSE(listener.HasPendingConnection()) << url;
  }
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// Each failure must clear the answer, set the result and give a reason. Time-outs are kept apart
// from other failures: a refused connection is Failed, while silence at any stage is TimedOut.
TEST_F(HttpClientTest, FailuresAndTimeOutsAreTold) {
  std::string refusedUrl;
  {
    // Listening briefly yields a real port number. The listener is destroyed at the end of the
    // block, so later connections to that port are refused at once instead of waiting.
    test::LoopbackListener closed;
    refusedUrl = closed.url("/f.php");
  }
  RawHttpServer silent("", /*hold=*/true);
  // Announces 100 bytes but sends one, then holds the connection open. The client has a valid
  // status and part of a body, and still must report a time-out with no answer.
  RawHttpServer stalledMidBody("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\np", /*hold=*/true);
  // With its backlog full, the listener leaves a new connection unanswered, so this exercises the
  // connect wait and not the silence limit.
  test::FullBacklogListener full;
  struct Case {
    const char* name;
    std::string url;
    HttpResult result;
  };
  const Case cases[] = {
      {"connection refused", refusedUrl, HttpResult::Failed},
      {"server says nothing", silent.url("/f.php"), HttpResult::TimedOut},
      {"server stalls mid-body", stalledMidBody.url("/f.php"), HttpResult::TimedOut},
      {"connect gets no answer", full.url("/f.php"), HttpResult::TimedOut},
  };
  for (const auto& c : cases) {
    CHttpClient client("PELMO", "", QuickLimits());
    std::string answer = "stale";
    EXPECT_EQ(client.PostForm(c.url, nullptr, answer), c.result) << c.name;
    EXPECT_EQ(answer, "") << c.name;
    EXPECT_EQ(client.lastTransfer().result, c.result) << c.name;
    EXPECT_NE(client.lastTransfer().reason, "") << c.name;
  }
}

// A server that keeps the connection open and trickles nothing more is ended by the total limit
// of the transfer, long before the silence limit would.
TEST_F(HttpClientTest, TotalLimitEndsTheTransfer) {
  RawHttpServer silent("", /*hold=*/true);
  HttpLimits limits;
  // Far above the 400 ms totals, so a transfer that ends early can only have been ended by its
  // total limit.
  limits.receiveStall = std::chrono::seconds(30);
  limits.formTotal = std::chrono::milliseconds(400);
  limits.downloadTotal = std::chrono::milliseconds(400);
  CHttpClient client("PELMO", "", limits);
  test::TempDir dir;

  const auto started = std::chrono::steady_clock::now();
  std::string answer = "stale";
  EXPECT_EQ(client.PostForm(silent.url("/f.php"), nullptr, answer), HttpResult::TimedOut);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(client.DownloadToFile(silent.url("/a.hex"), dir.dir() + "a.hex"), HttpResult::TimedOut);
  // Two transfers of about 400 ms each take under a second. The bound of 10 seconds leaves room
  // for a slow machine yet stays well below the 30 second silence limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// Replies larger than the station expects are refused, whole, rather than kept in part.
TEST_F(HttpClientTest, RepliesOverTheSizeLimitAreRefused) {
  // The limit is inclusive: a body of 10 bytes passes and one of 11 is refused. Answers and
  // downloads have separate limits, set alike here so that one table serves both.
  HttpLimits limits;
  limits.maxAnswerBytes = 10;
  limits.maxDownloadBytes = 10;
  struct Case {
    const char* name;
    std::string body;
    HttpResult result;
  };
  const Case cases[] = {
      {"at the limit", "0123456789", HttpResult::Ok},
      {"one byte over", "0123456789A", HttpResult::Refused},
      {"far over", std::string(8000, 'x'), HttpResult::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    const bool ok = c.result == HttpResult::Ok;
    {
      RawHttpServer server(reply);
      CHttpClient client("PELMO", "", limits);
      std::string answer = "stale";
      EXPECT_EQ(client.PostForm(server.url("/f.php"), "a=b", answer), c.result);
      EXPECT_EQ(answer, ok ? c.body : "");
      EXPECT_EQ(client.lastTransfer().result, c.result);
      EXPECT_EQ(client.lastTransfer().reason.empty(), ok);
    }
    {
      RawHttpServer server(reply);
      test::TempDir dir;
      const auto target = dir.path() / "Q58.hex";
      // An existing file shows that a refused download keeps the old content, not merely that it
      // writes nothing new.
      test::WriteFile(target, "OLD");
      CHttpClient client("PELMO", "", limits);
      EXPECT_EQ(client.DownloadToFile(server.url("/Q58.hex"), target.string()), c.result);
      EXPECT_EQ(client.lastTransfer().result, c.result);
      EXPECT_EQ(test::ReadFile(target), ok ? c.body : "OLD");
      EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"Q58.hex"}) << "no part of the file is left";
      // The second round starts without a target. A refused download must then leave the name
      // absent, whereas the first round could only show that the old file survived.
      std::filesystem::remove(target);
      EXPECT_EQ(client.DownloadToFile(server.url("/Q58.hex"), target.string()), c.result);
      EXPECT_EQ(std::filesystem::exists(target), ok);
    }
  }
}

// Unlike a form, a download counts as Ok only with a good status and a complete body. In the other
// cases the old file stays as it was and no second file remains beside it.
TEST_F(HttpClientTest, DownloadReplacesTheFileOnlyWhenWhole) {
  struct Case {
    const char* name;
    std::string reply;
    HttpResult result;
    // The status is reported even when the transfer fails. A body cut off after 30 of 1000
    // announced bytes gives Failed together with status 200, so callers must go by the result.
    long status;
    std::string content;  // of the target afterwards
  };
  // The records are 17 and 13 bytes long with their line ends, 30 in all, which is the
  // Content-Length of the first case. Without a length, the closing of the connection marks the
  // end of the body.
  const std::string body = ":020000040000FA\r\n:00000001FF\r\n";
  const Case cases[] = {
      {"200 with length", "HTTP/1.0 200 OK\r\nContent-Length: 30\r\n\r\n" + body, HttpResult::Ok, 200, body},
      {"200 until close", "HTTP/1.0 200 OK\r\n\r\n" + body, HttpResult::Ok, 200, body},
      {"200 empty", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", HttpResult::Ok, 200, ""},
      {"404 page", "HTTP/1.0 404 Not Found\r\n\r\n<html>gone</html>", HttpResult::Failed, 404, "OLD"},
      {"500 empty", "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", HttpResult::Failed, 500,
       "OLD"},
      {"cut off mid-body", "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, HttpResult::Failed, 200,
       "OLD"},
  };
  for (const auto& c : cases) {
    RawHttpServer server(c.reply);
    test::TempDir dir;
    const auto target = dir.path() / "Q58.hex";
    test::WriteFile(target, "OLD");
    CHttpClient client("PELMO");
    EXPECT_EQ(client.DownloadToFile(server.url("/products/Q58.hex"), target.string()), c.result) << c.name;
    EXPECT_EQ(client.lastTransfer().result, c.result) << c.name;
    EXPECT_EQ(client.lastTransfer().httpStatus, c.status) << c.name;
    EXPECT_EQ(client.lastTransfer().reason.empty(), c.result == HttpResult::Ok) << c.name;
    EXPECT_EQ(test::ReadFile(target), c.content) << c.name;
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"Q58.hex"}) << c.name;
  }
}

// The name given to the constructor is used for forms only; a download names the running program
// instead. It also omits the language and content type headers that forms carry.
TEST_F(HttpClientTest, DownloadAsksPlainlyUnderTheProgramsName) {
  RawHttpServer server("HTTP/1.0 200 OK\r\n\r\nx");
  test::TempDir dir;
  CHttpClient client("PELMO");
  ASSERT_EQ(client.DownloadToFile(server.url("/products/A.hex"), dir.dir() + "A.hex"), HttpResult::Ok);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /products/A.hex HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nUser-Agent: " + platform::ProgramName() + "\r\nAccept: */*\r\n\r\n");
}

// Here the target does not exist beforehand, so a failure must leave the folder empty. All cases
// share one folder, so a leftover from one would also show in the next.
TEST_F(HttpClientTest, DownloadFailuresLeaveNoFile) {
  RawHttpServer stalled("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\np", /*hold=*/true);
  // Its reply is complete, so the missing folder case fails purely on the local side. That failure
  // too must come back as Failed with a reason.
  RawHttpServer fine("HTTP/1.0 200 OK\r\n\r\nbody");
  test::FullBacklogListener full;
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string url;
    std::string target;
    HttpResult result;
  };
  const Case cases[] = {
      {"stalled mid-body", stalled.url("/a.hex"), dir.dir() + "a.hex", HttpResult::TimedOut},
      {"connect gets no answer", full.url("/a.hex"), dir.dir() + "a.hex", HttpResult::TimedOut},
      {"folder missing", fine.url("/a.hex"), dir.dir() + "missing/a.hex", HttpResult::Failed},
  };
  for (const auto& c : cases) {
    CHttpClient client("PELMO", "", QuickLimits());
    EXPECT_EQ(client.DownloadToFile(c.url, c.target), c.result) << c.name;
    EXPECT_NE(client.lastTransfer().reason, "") << c.name;
    EXPECT_TRUE(FilesIn(dir.path()).empty()) << c.name;
  }
}

// Only a certificate that matches the host and chains to the given CA is accepted. Both the form
// and the download path are tried, since each could be set up with its own checks.
TEST_F(HttpClientTest, HttpsVerifiesCertificateAndHostName) {
  test::TempDir dir;
  test::TestPki pki;
  ASSERT_TRUE(test::MakeTestPki(dir.path(), pki));
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string caFile;
    bool ok;
  };
  const Case cases[] = {
      {"test CA given", pki.serverCert(), pki.serverKey(), pki.caCert(), true},
      {"wrong host name", pki.wrongHostCert(), pki.wrongHostKey(), pki.caCert(), false},
      {"unknown CA", pki.serverCert(), pki.serverKey(), pki.otherCaCert(), false},
      {"system CAs only", pki.serverCert(), pki.serverKey(), "", false},
  };
  for (const auto& c : cases) {
    // Each case needs its own server, because the certificate and key are fixed when the server is
    // constructed.
    test::LocalHttpServer server(std::make_unique<httplib::SSLServer>(c.cert.c_str(), c.key.c_str()));
    server.server().Post("/f.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure answer", "text/plain");
    });
    server.server().Get("/a.hex", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hex bytes", "application/octet-stream");
    });
    ASSERT_TRUE(server.Start()) << c.name;
    CHttpClient client("PELMO", c.caFile);
    std::string answer;
    EXPECT_EQ(client.PostForm(server.base("https") + "f.php", "a=b", answer),
              c.ok ? HttpResult::Ok : HttpResult::Failed)
        << c.name;
    EXPECT_EQ(answer, c.ok ? "secure answer" : "") << c.name;
    const auto target = dir.path() / "a.hex";
    // The first case succeeds and leaves a.hex behind. Without this removal the later cases would
    // find that file and fail the final check.
    std::filesystem::remove(target);
    EXPECT_EQ(client.DownloadToFile(server.base("https") + "a.hex", target.string()),
              c.ok ? HttpResult::Ok : HttpResult::Failed)
        << c.name;
    EXPECT_EQ(std::filesystem::exists(target), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace pelmo::net
