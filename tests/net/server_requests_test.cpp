#include "net/server_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/trace.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace pelmo::net {
namespace {

using test::RawHttpServer;

class ServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    platform::SetTraceSink([this](std::string_view s) { trace += s; });
  }
  void TearDown() override { platform::SetTraceSink({}); }

  // The body of the one request a call sent.
  static std::string BodyOf(const RawHttpServer& server) {
    const auto requests = server.requests();
    if (requests.size() != 1) return "<" + std::to_string(requests.size()) + " requests>";
    return requests[0].substr(requests[0].find("\r\n\r\n") + 4);
  }

  std::string trace;
};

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

TEST_F(ServerRequestsTest, FormBodiesHaveTheFieldsInOrder) {
  struct Case {
    const char* name;
    std::function<std::string(const ServerLink&, std::string&)> call;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"login", [](const ServerLink& l, std::string& a) { return RequestLogin(l, "guest", "guest", a); },
       "/webq57_checkburn_form.php", "username=guest&password=guest"},
      {"login, empty user", [](const ServerLink& l, std::string& a) { return RequestLogin(l, "", "pw", a); },
       "/webq57_checkburn_form.php", "username=&password=pw"},
      {"login, both empty", [](const ServerLink& l, std::string& a) { return RequestLogin(l, "", "", a); },
       "/webq57_checkburn_form.php", "username=&password="},
      {"login, form characters", [](const ServerLink& l, std::string& a) { return RequestLogin(l, "a b", "x&y=z+%", a); },
       "/webq57_checkburn_form.php", "username=a+b&password=x%26y%3Dz%2B%25"},
      {"encoded id",
       [](const ServerLink& l, std::string& a) { return RequestEncodedId(l, "13800000000", "07FE0304050607080000", "010000", a); },
       "/webq57_encodeid.php", "sessionid=13800000000&mac=07FE0304050607080000&serial=010000"},
      {"encoded id, no probe", [](const ServerLink& l, std::string& a) { return RequestEncodedId(l, "op1", "", "100000", a); },
       "/webq57_encodeid.php", "sessionid=op1&mac=&serial=100000"},
  };
  for (const auto& c : cases) {
    RawHttpServer server("HTTP/1.0 200 OK\r\n\r\nA,http://h/A.hex");
    std::string answer;
    EXPECT_EQ(c.call({server.url(), ""}, answer), "A,http://h/A.hex") << c.name;
    EXPECT_EQ(answer, "A,http://h/A.hex") << c.name;
    EXPECT_EQ(BodyOf(server), c.body) << c.name;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].substr(0, 5 + c.path.size()), "POST " + c.path) << c.name;
  }
}

TEST_F(ServerRequestsTest, FailedRequestLeavesTheAnswerAlone) {
  std::string refused;
  {
    test::LoopbackListener closed;
    refused = closed.url();
  }
  for (const std::string& base : {refused, std::string("ftp://127.0.0.1/")}) {
    std::string answer = "earlier";
    EXPECT_EQ(RequestLogin({base, ""}, "guest", "guest", answer), "") << base;
    EXPECT_EQ(answer, "earlier");
    EXPECT_EQ(RequestEncodedId({base, ""}, "u", "07FE0304050607080000", "100000", answer), "") << base;
    EXPECT_EQ(answer, "earlier");
  }
  // An error page is an answer like any other; its length decides for the caller.
  RawHttpServer errorPage("HTTP/1.0 500 Internal Server Error\r\n\r\nE01");
  std::string answer = "earlier";
  EXPECT_EQ(RequestLogin({errorPage.url(), ""}, "guest", "guest", answer), "E01");
  EXPECT_EQ(answer, "E01");
}

TEST_F(ServerRequestsTest, NoPasswordReachesTheTrace) {
  const std::string password = "Secr3tPw";
  RawHttpServer fine("HTTP/1.0 200 OK\r\n\r\nE01");
  RawHttpServer stalled("", /*hold=*/false);  // closes without a reply
  std::string answer;
  (void)RequestLogin({fine.url(), ""}, "guest", password, answer);
  (void)RequestLogin({stalled.url(), ""}, "guest", password, answer);
  (void)RequestLogin({"ftp://127.0.0.1/", ""}, "guest", password, answer);
  EXPECT_NE(trace.find("dwError = "), std::string::npos) << trace;
  EXPECT_EQ(trace.find(password), std::string::npos) << trace;
}

TEST_F(ServerRequestsTest, DownloadSaysOkOrFail) {
  RawHttpServer ok("HTTP/1.0 200 OK\r\n\r\n:00000001FF\r\n");
  RawHttpServer missing("HTTP/1.0 404 Not Found\r\n\r\nnope");
  test::TempDir dir;
  EXPECT_EQ(DownloadProductHex({}, ok.url("/p/A.hex"), dir.dir() + "A.hex"), "OK");
  EXPECT_EQ(test::ReadFile(dir.path() / "A.hex"), ":00000001FF\r\n");
  EXPECT_EQ(DownloadProductHex({}, missing.url("/p/A.hex"), dir.dir() + "A.hex"), "FAIL");
  EXPECT_EQ(test::ReadFile(dir.path() / "A.hex"), ":00000001FF\r\n");
  EXPECT_EQ(trace.find("=> " + dir.dir() + "A.hex") != std::string::npos, true) << trace;
}

}  // namespace
}  // namespace pelmo::net
