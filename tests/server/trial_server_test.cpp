/*
 * Runs a trial server on a loopback port and talks to it through the client's own request
 * functions, so each test covers the whole path from request to answer. The fixture fills a
 * temporary root with product files. A test adjusts the options and hands them to a RunningServer,
 * which binds, serves on a second thread and stops when it goes out of scope. The port is chosen
 * at bind time, so addresses are read from the running server and not written into the tests.
 * Account loading, password masking and bind failures are also checked by direct calls.
 */
#include "server/trial_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "net/server_requests.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

namespace pelmo::server {
namespace {

// A trial server serving on its own thread while the object lives.
class RunningServer {
 public:
  // Bind runs on the caller's thread so that its error text reaches the test. The wait for
  // IsRunning keeps the first request from arriving before the server thread serves. When Bind
  // fails no thread is started, and the destructor relies on that.
  explicit RunningServer(TrialServerOptions options) : m_server(std::move(options)) {
    std::string error;
    m_bound = m_server.Bind(error);
    EXPECT_TRUE(m_bound) << error;
    if (!m_bound) return;
    m_thread = std::thread([this] { m_server.Serve(); });
    EXPECT_TRUE(test::WaitUntil([this] { return m_server.IsRunning(); }, std::chrono::seconds(5))) << "the server never ran";
  }
  // Stop has to come before join, because the thread ends when Serve returns. A thread that is not
  // joinable means that Bind failed and there is nothing to stop.
  ~RunningServer() {
    if (!m_thread.joinable()) return;
    m_server.Stop();
    m_thread.join();
  }
  // Plain HTTP tests leave caFile empty; the HTTPS test passes the CA that signed the server's
  // certificate.
  [[nodiscard]] net::ServerLink link(const std::string& caFile = "") const { return {m_server.baseUrl(), caFile, {}}; }
  [[nodiscard]] const TrialServer& server() const { return m_server; }

 private:
  TrialServer m_server;
  bool m_bound = false;
  std::thread m_thread;
};

class TrialServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    std::filesystem::create_directories(root.path() / "products");
    // Only Q58A.hex and Q58B.hex may be listed. The others each break one condition: a blank or a
    // comma in the name, another extension, an upper-case extension. B is written before A, so
    // creation order does not already give name order.
    for (const char* name : {"Q58B.hex", "Q58A.hex", "a b.hex", "x,y.hex", "notes.txt", "Q58C.HEX"}) {
      // Each file carries its own name, so a download that delivers the wrong product differs in
      // content.
      test::WriteFile(root.path() / "products" / name, std::string(":00000001FF\r\n") + name + "\r\n");
    }
    // A folder whose name ends in .hex must not pass for a product either.
    std::filesystem::create_directory(root.path() / "products" / "dir.hex");
  }

  TrialServerOptions Options() const {
    TrialServerOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side.
    options.port = 0;
    options.root = root.path().string();
    return options;
  }

  static std::string Login(const net::ServerLink& link, const std::string& user, const std::string& password) {
    return net::RequestLogin(link, user, password).answer;
  }
  static std::string EncodedIdFor(const net::ServerLink& link, const std::string& session, const std::string& mac,
                                  const std::string& serial) {
    return net::RequestEncodedId(link, session, mac, serial).answer;
  }

  test::TempDir root;
};

TEST_F(TrialServerTest, LoginListsProductsInNameOrder) {
  RunningServer running(Options());
  const std::string base = running.server().baseUrl();
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(running.server().port()) + "/");
  struct Case {
    std::string user;
    std::string password;
    std::string answer;
  };
  // A good login answers with name,address pairs joined by "|". A wrong password, an unknown user
  // and empty fields all give the same E01.
  const Case cases[] = {
      {"guest", "guest", "Q58A," + base + "products/Q58A.hex|Q58B," + base + "products/Q58B.hex"},
      {"guest", "wrong", "E01"},
      {"guest", "", "E01"},
      {"nobody", "guest", "E01"},
      {"", "", "E01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Login(running.link(), c.user, c.password), c.answer) << c.user << ":" << c.password;
}

TEST_F(TrialServerTest, ProductsDownloadByteForByte) {
  RunningServer running(Options());
  test::TempDir station;
  const std::string base = running.server().baseUrl();
  EXPECT_EQ(net::DownloadProductHex({}, base + "products/Q58A.hex", station.dir() + "Q58A.hex").result, net::HttpResult::Ok);
  EXPECT_EQ(test::ReadFile(station.path() / "Q58A.hex"), test::ReadFile(root.path() / "products" / "Q58A.hex"));
  // The blank and comma names exist on disk but are not products, so knowing their address does
  // not help. The path with %2F would lead back to Q58A.hex if it were decoded and followed.
  // notes.txt lies in products, not at the root where it is asked for.
  for (const std::string path : {"products/Q58Z.hex", "products/a%20b.hex", "products/x%2Cy.hex", "products/dir.hex",
                                 "products/..%2Fproducts%2FQ58A.hex", "notes.txt"}) {
    EXPECT_NE(net::DownloadProductHex({}, base + path, station.dir() + "other.hex").result, net::HttpResult::Ok) << path;
  }
  // All refused downloads shared this target name, so its absence shows that none of them left a
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(station.path() / "other.hex"));
}

TEST_F(TrialServerTest, EncodedIdFollowsTheLedger) {
  auto options = Options();
  options.accounts = {{"op1", "pw1"}};
  RunningServer running(options);
  struct Step {
    const char* name;
    std::string session;
    std::string mac;
    std::string serial;
    std::string answer;
  };
  // The order matters, since all steps share one server and its ledger. Step two binds serial
  // 100000 to the first chip, so asking again gives the same ID and another chip gets E13. The
  // refusals for session (E10), mac (E11) and serial (E12) use serial 100002, or a malformed one,
  // so that no earlier binding can cause them. A mac has 20 hex digits and a serial 6 decimal
  // digits.
  const Step steps[] = {
      {"test user", "13800000000", "07FE0304050607080000", "010000", "8DAA888AAA6B"},
      {"account user", "op1", "07FE0304050607080000", "100000", "54883592500E"},
      {"same pair again", "op1", "07FE0304050607080000", "100000", "54883592500E"},
      {"lower-case mac is the same chip", "op1", "07fe0304050607080000", "100000", "54883592500E"},
      {"serial taken by another chip", "op1", "AABBCCDDEEFF00112233", "100000", "E13"},
      {"other chip, free serial", "op1", "AABBCCDDEEFF00112233", "100001", ""},
      {"password is no session", "pw1", "07FE0304050607080000", "100002", "E10"},
      {"unknown session", "guest", "07FE0304050607080000", "100002", "E10"},
      {"empty session", "", "07FE0304050607080000", "100002", "E10"},
      {"no probe: empty mac", "op1", "", "100002", "E11"},
      {"short mac", "op1", "07FE030405060708000", "100002", "E11"},
      {"mac not hex", "op1", "07FE03040506070800G0", "100002", "E11"},
      {"short serial", "op1", "07FE0304050607080000", "10000", "E12"},
      {"serial not digits", "op1", "07FE0304050607080000", "10000a", "E12"},
      {"long serial", "op1", "07FE0304050607080000", "1000000", "E12"},
  };
  for (const auto& s : steps) {
    const std::string answer = EncodedIdFor(running.link(), s.session, s.mac, s.serial);
    // An empty expected answer stands for any 12-character ID, which also tells it from the
    // three-character error codes.
    if (s.answer.empty()) {
      EXPECT_EQ(answer.size(), 12u) << s.name;
    } else {
      EXPECT_EQ(answer, s.answer) << s.name;
    }
  }
}

TEST_F(TrialServerTest, OptionsChangeSecretTestUserAndAccounts) {
  // Covers a comment, a blank line and both line endings. A line is split at its first colon, so
  // op7 has the password "se:cret", and op8 has an empty one.
  test::WriteFile(root.path() / "accounts", "# line accounts\r\nop7:se:cret\r\n\r\nop8:\n");
  auto options = Options();
  std::string error;
  ASSERT_TRUE(LoadAccounts((root.path() / "accounts").string(), options.accounts, error)) << error;
  options.secret = "line-7";
  options.testUser = "13900000000";
  RunningServer running(options);
  const auto link = running.link();
  EXPECT_EQ(Login(link, "op7", "se:cret").substr(0, 5), "Q58A,");
  EXPECT_EQ(Login(link, "op8", "").substr(0, 5), "Q58A,");
  // Once accounts are loaded, the guest login that works with the default options is gone.
  EXPECT_EQ(Login(link, "guest", "guest"), "E01");
  // The ledger test sends the same mac and serial under the default secret and gets 8DAA888AAA6B,
  // so the different ID shows that the secret enters the calculation.
  EXPECT_EQ(EncodedIdFor(link, "13900000000", "07FE0304050607080000", "010000"), "961C1BFC0FEA");
  EXPECT_EQ(EncodedIdFor(link, "13800000000", "07FE0304050607080000", "010000"), "E10");
}

TEST_F(TrialServerTest, BadAccountFilesAreRefused) {
  // The entry put in beforehand shows whether a refused file changes the caller's map.
  std::map<std::string, std::string> accounts{{"keep", "me"}};
  std::string error;
  EXPECT_FALSE(LoadAccounts((root.path() / "absent").string(), accounts, error));
  test::WriteFile(root.path() / "accounts", "op7:pw\nno-colon\n");
  EXPECT_FALSE(LoadAccounts((root.path() / "accounts").string(), accounts, error));
  EXPECT_NE(error.find(":2:"), std::string::npos) << error;
  EXPECT_EQ(accounts, (std::map<std::string, std::string>{{"keep", "me"}}));
}

TEST_F(TrialServerTest, NoProductsIsARefusal) {
  std::filesystem::remove_all(root.path() / "products");
  RunningServer running(Options());
  // The login itself is right, so the answer is E03 and not E01.
  EXPECT_EQ(Login(running.link(), "guest", "guest"), "E03");
}

TEST_F(TrialServerTest, RequestLogMasksThePassword) {
  auto options = Options();
  options.requestLog = (root.path() / "requests.log").string();
  // The blank, "&" and "=" make the password change under form encoding, so masking has to cover
  // the encoded text up to the real end of the field.
  options.accounts = {{"op1", "Pa ss&w=rd"}};
  {
    // The inner scope stops the server before the log is read, so no request is still being
    // written.
    RunningServer running(options);
    EXPECT_EQ(Login(running.link(), "op1", "Pa ss&w=rd").substr(0, 5), "Q58A,");
    EXPECT_EQ(EncodedIdFor(running.link(), "op1", "07FE0304050607080000", "100000"), "54883592500E");
  }
  const std::string log = test::ReadFile(options.requestLog);
  EXPECT_NE(log.find("POST /webq57_checkburn_form.php HTTP/1.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("User-Agent: PELMO\n"), std::string::npos) << log;
  EXPECT_NE(log.find("username=op1&password=********\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sessionid=op1&mac=07FE0304050607080000&serial=100000\n"), std::string::npos) << log;
  // The raw blank, both of its encoded forms and the tail after the "&" are searched for, since
  // masking only up to a special character would leave the rest.
  for (const std::string secret : {"Pa ss", "Pa+ss", "Pa%20ss", "w%3Drd"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(MaskPassword("password=1&a=2&password=3"), "password=********&a=2&password=********");
}

TEST_F(TrialServerTest, HttpsListsHttpsAddresses) {
  test::TempDir pkiDir;
  test::TestPki pki;
  ASSERT_TRUE(test::MakeTestPki(pkiDir.path(), pki));
  auto options = Options();
  options.tlsCert = pki.serverCert();
  options.tlsKey = pki.serverKey();
  RunningServer running(options);
  const std::string base = running.server().baseUrl();
  ASSERT_EQ(base.substr(0, 8), "https://");
  // The client is given the test CA, without which it has no ground to accept the certificate.
  const auto link = running.link(pki.caCert());
  EXPECT_EQ(Login(link, "guest", "guest"), "Q58A," + base + "products/Q58A.hex|Q58B," + base + "products/Q58B.hex");
  test::TempDir station;
  EXPECT_EQ(net::DownloadProductHex(link, base + "products/Q58B.hex", station.dir() + "Q58B.hex").result, net::HttpResult::Ok);
  EXPECT_EQ(test::ReadFile(station.path() / "Q58B.hex"), test::ReadFile(root.path() / "products" / "Q58B.hex"));
}

TEST_F(TrialServerTest, BindFailuresAreReported) {
  struct Case {
    const char* name;
    TrialServerOptions options;
  };
  auto certOnly = Options();
  certOnly.tlsCert = "cert.pem";
  auto badCert = Options();
  // An existing HEX file serves as certificate and key, so the failure comes from its content and
  // not from a missing file.
  badCert.tlsCert = (root.path() / "products" / "Q58A.hex").string();
  badCert.tlsKey = badCert.tlsCert;
  auto badLog = Options();
  badLog.requestLog = (root.path() / "missing" / "log").string();
  auto badBind = Options();
  badBind.bind = "192.0.2.1";  // not an address of this machine
  const Case cases[] = {{"cert without key", certOnly}, {"not a certificate", badCert}, {"log folder missing", badLog},
                        {"foreign address", badBind}};
  for (const auto& c : cases) {
    TrialServer server(c.options);
    std::string error;
    // Serve is not called here: each of these mistakes must already show in Bind, with a reason in
    // error.
    EXPECT_FALSE(server.Bind(error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace pelmo::server
