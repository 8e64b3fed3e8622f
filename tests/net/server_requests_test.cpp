/*
 * Checks the requests the station makes of its server: login, encoded ID and product download. The
 * form calls take a ServerLink, encode their fields and return a FormReply that joins the answer
 * with the transfer's result; the download returns the transfer's result alone. Local servers
 * supply the replies and record what was sent, and a trace sink collects what the code logs
 * meanwhile. The tests cover field order, escaping, limits carried by the link, and keeping the
 * password out of trace and reasons.
 */
#include "net/server_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/trace.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace pelmo::net {
namespace {

using test::RawHttpServer;

// Gives each test a process without proxy settings and its own record of the trace output.
class ServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    // The sink holds a pointer to this fixture, so TearDown must replace it before the fixture is
    // destroyed; a later trace call would otherwise write to a dead object.
    platform::SetTraceSink([this](std::string_view s) { trace += s; });
  }
  void TearDown() override { platform::SetTraceSink({}); }

  // The body of the one request a call sent.
  static std::string BodyOf(const RawHttpServer& server) {
    // With any number of requests but one, the count is returned as text. The caller's comparison
    // then fails and shows the count, instead of reading a request that is not there. The 4 skips
    // the blank line that ends the headers.
    const auto requests = server.requests();
    if (requests.size() != 1) return "<" + std::to_string(requests.size()) + " requests>";
    return requests[0].substr(requests[0].find("\r\n\r\n") + 4);
  }

  std::string trace;
};

// A space becomes a plus sign, so a real plus must be escaped: "1+1 %" gives "1%2B1+%25".
// Characters outside ASCII are escaped byte by byte, six escapes for two Chinese characters. The
// value with a zero byte is built with its length, since a plain literal would end at the zero.
TEST(FormEncode, LettersAndDigitsStayOthersAreEscaped) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"guest", "guest"},
      {"13800000000", "13800000000"},
      {"07FE0304050607080000", "07FE0304050607080000"},
      {"a&b=c", "a%26b%3Dc"},
      {"1+1 %", "1%2B1+%25"},
      {"-._*~", "-._*%7E"},
      {"张三", "%E5%BC%A0%E4%B8%89"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEncode(c.value), c.encoded) << c.value;
}

// Empty fields are still sent, with nothing after the equals sign, and the order is fixed.
TEST_F(ServerRequestsTest, FormBodiesHaveTheFieldsInOrder) {
  struct Case {
    const char* name;
    std::function<FormReply(const ServerLink&)> call;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"login", [](const ServerLink& l) { return RequestLogin(l, "guest", "guest"); }, "/webq57_checkburn_form.php",
       "username=guest&password=guest"},
      {"login, empty user", [](const ServerLink& l) { return RequestLogin(l, "", "pw"); }, "/webq57_checkburn_form.php",
       "username=&password=pw"},
      {"login, both empty", [](const ServerLink& l) { return RequestLogin(l, "", ""); }, "/webq57_checkburn_form.php",
       "username=&password="},
      {"login, form characters", [](const ServerLink& l) { return RequestLogin(l, "a b", "x&y=z+%"); },
       "/webq57_checkburn_form.php", "username=a+b&password=x%26y%3Dz%2B%25"},
      {"encoded id",
       [](const ServerLink& l) { return RequestEncodedId(l, "13800000000", "07FE0304050607080000", "010000"); },
       "/webq57_encodeid.php", "sessionid=13800000000&mac=07FE0304050607080000&serial=010000"},
      {"encoded id, no probe", [](const ServerLink& l) { return RequestEncodedId(l, "op1", "", "100000"); },
       "/webq57_encodeid.php", "sessionid=op1&mac=&serial=100000"},
  };
  for (const auto& c : cases) {
    RawHttpServer server("HTTP/1.0 200 OK\r\n\r\nA,http://h/A.hex");
    const FormReply reply = c.call({server.url(), "", {}});
    EXPECT_TRUE(reply.ok()) << c.name;
    EXPECT_EQ(reply.transfer.httpStatus, 200) << c.name;
    EXPECT_EQ(reply.answer, "A,http://h/A.hex") << c.name;
    EXPECT_EQ(BodyOf(server), c.body) << c.name;
    ASSERT_FALSE(server.requests().empty());
    // "POST " is 5 characters, so the part compared ends exactly with the path.
    EXPECT_EQ(server.requests()[0].substr(0, 5 + c.path.size()), "POST " + c.path) << c.name;
  }
}

// Both form calls must report a failure alike: the matching result, a reason, and no answer.
TEST_F(ServerRequestsTest, FailedRequestHasNoAnswerAndSaysWhy) {
  std::string refused;
  {
    test::LoopbackListener closed;
    refused = closed.url();
  }
  RawHttpServer silent("", /*hold=*/true);
  RawHttpServer tooLong("HTTP/1.0 200 OK\r\n\r\n" + std::string(64, 'A'));
  HttpLimits quick;
  // Limits travel in the link. This one gives up after 300 ms in total, and the other refuses the
  // 64-byte answer because it allows only 16.
  quick.formTotal = std::chrono::milliseconds(300);
  HttpLimits small;
  small.maxAnswerBytes = 16;
  struct Case {
    const char* name;
    ServerLink link;
    HttpResult result;
  };
  const Case cases[] = {
      {"connection refused", {refused, "", {}}, HttpResult::Failed},
      {"not http", {"ftp://127.0.0.1/", "", {}}, HttpResult::Refused},
      {"no answer in time", {silent.url(), "", quick}, HttpResult::TimedOut},
      {"answer over the link's limit", {tooLong.url(), "", small}, HttpResult::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both requests are sent before the first check runs, as the list is built in full beforehand.
    for (const FormReply& reply :
         {RequestLogin(c.link, "guest", "guest"), RequestEncodedId(c.link, "u", "07FE0304050607080000", "100000")}) {
      EXPECT_FALSE(reply.ok());
      EXPECT_EQ(reply.transfer.result, c.result) << HttpResultCode(reply.transfer.result);
      EXPECT_NE(reply.transfer.reason, "");
      EXPECT_EQ(reply.answer, "");
    }
  }
  // An error page is an answer like any other; its length decides for the caller.
  RawHttpServer errorPage("HTTP/1.0 500 Internal Server Error\r\n\r\nE01");
  const FormReply page = RequestLogin({errorPage.url(), "", {}}, "guest", "guest");
  EXPECT_TRUE(page.ok());
  EXPECT_EQ(page.transfer.httpStatus, 500);
  EXPECT_EQ(page.answer, "E01");
}

TEST_F(ServerRequestsTest, NoPasswordReachesTheTrace) {
  // Made of letters and digits only, which form encoding leaves unchanged. One search therefore
  // finds the password in plain and in encoded form.
  const std::string password = "Secr3tPw";
  RawHttpServer fine("HTTP/1.0 200 OK\r\n\r\nE01");
  RawHttpServer stalled("", /*hold=*/false);  // closes without a reply
  const FormReply replies[] = {
      RequestLogin({fine.url(), "", {}}, "guest", password),
      RequestLogin({stalled.url(), "", {}}, "guest", password),
      RequestLogin({"ftp://127.0.0.1/", "", {}}, "guest", password),
  };
  // Proves that the trace was captured; with an empty trace the next check would pass without
  // meaning anything.
  EXPECT_NE(trace.find("dwError = "), std::string::npos) << trace;
  EXPECT_EQ(trace.find(password), std::string::npos) << trace;
  for (const FormReply& reply : replies) EXPECT_EQ(reply.transfer.reason.find(password), std::string::npos);
}

// The steps build on each other: the first download creates A.hex, and the 404 that follows must
// leave its content alone.
TEST_F(ServerRequestsTest, DownloadTellsHowItWent) {
  RawHttpServer ok("HTTP/1.0 200 OK\r\n\r\n:00000001FF\r\n");
  RawHttpServer missing("HTTP/1.0 404 Not Found\r\n\r\nnope");
  test::TempDir dir;
  const TransferInfo fetched = DownloadProductHex({}, ok.url("/p/A.hex"), dir.dir() + "A.hex");
  EXPECT_EQ(fetched.result, HttpResult::Ok);
  EXPECT_EQ(fetched.httpStatus, 200);
  EXPECT_EQ(fetched.reason, "");
  EXPECT_EQ(test::ReadFile(dir.path() / "A.hex"), ":00000001FF\r\n");

  const TransferInfo gone = DownloadProductHex({}, missing.url("/p/A.hex"), dir.dir() + "A.hex");
  EXPECT_EQ(gone.result, HttpResult::Failed);
  EXPECT_EQ(gone.httpStatus, 404);
  EXPECT_NE(gone.reason, "");
  EXPECT_EQ(test::ReadFile(dir.path() / "A.hex"), ":00000001FF\r\n");

  // The link's limits hold for downloads too.
  ServerLink small;
  // The served record is 13 bytes long, so a limit of 4 refuses it and B.hex is never created.
  small.limits.maxDownloadBytes = 4;
  EXPECT_EQ(DownloadProductHex(small, ok.url("/p/B.hex"), dir.dir() + "B.hex").result, HttpResult::Refused);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "B.hex"));
  EXPECT_EQ(DownloadProductHex({}, "ftp://127.0.0.1/p/B.hex", dir.dir() + "B.hex").result, HttpResult::Refused);
  // The trace names the target path of a download after an arrow.
  EXPECT_EQ(trace.find("=> " + dir.dir() + "A.hex") != std::string::npos, true) << trace;
}

}  // namespace
}  // namespace pelmo::net
