// The dashboard under a busy or hostile network: each attack is a case, and during each a real
// request is answered. The server's own limits are tried in-process with small numbers; the real
// pelmo-line with the shipped ones, its memory read from /proc while the attacks go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "line/guarded_server.h"
#include "line/pages.h"
#include "tests/line/line_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

namespace pelmo::test {
namespace {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // generous: a read that gets nothing fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What the server sends until it closes the connection (or the read time-out ends it).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (const int fd : fds) ::close(fd);
  }
};

// --- the server's own limits, in-process with small numbers ---

class Guarded : public ::testing::Test {
 protected:
  void Start(pelmo::line::ServerLimits limits, SSL_CTX* tls = nullptr) {
    server = std::make_unique<pelmo::line::GuardedServer>(limits, tls);
    server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server->Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      held.fetch_add(1);
      release.wait();
      res.set_content("held", "text/plain");
    });
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    ASSERT_TRUE(server->WidenBacklog());
    serving = std::thread([this] { server->listen_after_bind(); });
    ASSERT_TRUE(WaitUntil([this] { return server->is_running(); }, 10s));
  }
  void TearDown() override {
    releaseNow.set_value();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }
  std::string Ask(const std::string& request) {
    const int fd = Connect(port);
    if (fd < 0) return "no connection";
    SendAll(fd, request);
    std::string answer = ReadAll(fd);
    ::close(fd);
    return answer;
  }

  std::unique_ptr<pelmo::line::GuardedServer> server;
  std::thread serving;
  int port = 0;
  std::atomic<int> held{0};
  std::promise<void> releaseNow;
  std::shared_future<void> release = releaseNow.get_future().share();
};

TEST_F(Guarded, RefusesWhatExceedsTheLimitsBeforeReadingIt) {
  pelmo::line::ServerLimits limits;
  limits.requestDeadline = 300ms;
  limits.headerMax = 1024;
  limits.bodyMax = 100;
  Start(limits);
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"a plain request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a body at the limit", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'), "HTTP/1.1 404 Not Found"},
      {"a body over the limit, never sent", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"a length past any number", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"a body of unknown length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 Length Required"},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"headers over the limit", "GET / HTTP/1.1\r\nX-Pad: " + std::string(1100, 'p') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"headers that never end", "GET / HTTP/1.1\r\nX-Pad: 1\r\n", "HTTP/1.1 408 Request Timeout"},
      {"a body that never comes", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc", "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine(Ask(c.request)), c.status) << c.what;
}

TEST_F(Guarded, ANewcomerTakesAWaitingPlaceAndGets503OnlyWhenAllAreAnswered) {
  pelmo::line::ServerLimits limits;
  limits.connectionsMax = 3;
  Start(limits);
  // Three connections that say nothing hold every place; a real request takes the oldest one's.
  Sockets idle;
  for (int i = 0; i < 3; ++i) idle.fds.push_back(Connect(port));
  ASSERT_TRUE(WaitUntil([&] { return server->Open() == 3; }, 10s));
  EXPECT_EQ(StatusLine(Ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // One silent connection (the first the server took: the threads take them in any order) is
  // closed without a word; the others stay open.
  const auto closed = [&] {
    int n = 0;
    for (const int fd : idle.fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return closed() == 1; }, 10s)) << closed();
  EXPECT_LE(server->Open(), 3);

  // Three requests being answered hold every place: the next connection gets 503 at once.
  std::vector<std::future<std::string>> holding;
  for (int i = 0; i < 3; ++i) holding.push_back(std::async(std::launch::async, [this] { return Ask("GET /hold HTTP/1.1\r\n\r\n"); }));
  ASSERT_TRUE(WaitUntil([&] { return held.load() == 3; }, 10s));
  EXPECT_EQ(StatusLine(Ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
  releaseNow.set_value();
  releaseNow = {};
  for (auto& h : holding) EXPECT_EQ(StatusLine(h.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(Guarded, HttpsIsAnsweredWhileAHandshakeNeverComes) {
  TempDir dir{"pelmo-line-pki"};
  TestPki pki;
  ASSERT_TRUE(MakeTestPki(dir.path(), pki));
  EXPECT_EQ(pelmo::line::GuardedServer::TlsContext(pki.serverCert(), pki.wrongHostKey()), nullptr) << "a key of another certificate";
  pelmo::line::ServerLimits limits;
  limits.requestDeadline = 500ms;
  Start(limits, pelmo::line::GuardedServer::TlsContext(pki.serverCert(), pki.serverKey()));
  // A client that connects and never starts TLS is dropped at the deadline.
  const int silent = Connect(port);
  ASSERT_GE(silent, 0);
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(pki.caCert().c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(30, 0);
  const auto r = client.Get("/");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(ReadAll(silent), "");
  ::close(silent);
}

TEST(LineParts, LinksStayOnTheSiteAndForeignBytesAreEscaped) {
  struct Case {
    const char* path;
    const char* root;
  };
  for (const auto& c : {Case{"/", "./"}, Case{"/production", "./"}, Case{"/units/7", "../"}, Case{"//example.org/", "../../"}}) {
    EXPECT_EQ(pelmo::line::RootOf(c.path), c.root) << c.path;
  }
  const std::string page = pelmo::line::MessagePage({pelmo::line::Lang::En, "//example.org/"}, "x");
  for (std::size_t at = 0; (at = page.find("href=\"", at)) != std::string::npos; at += 6) {
    const std::string href = page.substr(at + 6, 2);
    EXPECT_TRUE(href == "./" || href == ".." || href[0] == '?' || href == "da") << page.substr(at, 40);
  }
  EXPECT_EQ(pelmo::line::Html("/a\xff\xc3(\xe4\xb8\xad<"), "/a%FF%C3(\xe4\xb8\xad&lt;");
  EXPECT_EQ(pelmo::line::Html("\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf"), "%ED%A0%80%F4%90%80%80%C0%AF");
}

// --- the real pelmo-line with the shipped limits ---

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long OpenFiles(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

class LineUnderAttack : public LineDashboard<StationFileRecord> {
 protected:
  // A real request during the attack: the line page, answered whole.
  void ExpectAnswered(const std::string& during, const char* user = nullptr, const char* password = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(30, 0);
    if (user) client.set_basic_auth(user, password);
    const auto r = client.Get("/api/tiles");
    ASSERT_TRUE(r) << during << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << during;
    EXPECT_NE(r->body.find("100001"), std::string::npos) << during;
  }
  void NoteMemory(const std::string& during) {
    const long kib = RssKib(dashboard->pid());
    peakKib = std::max(peakKib, kib);
    RecordProperty("rss_kib_" + during, std::to_string(kib));
    std::cout << "pelmo-line RSS " << during << ": " << kib << " KiB, open files " << OpenFiles(dashboard->pid()) << std::endl;
  }
  long peakKib = 0;
};

TEST_F(LineUnderAttack, EachAttackLeavesRealRequestsAnsweredAndMemoryBounded) {
  ASSERT_EQ(BurnUnit("00000000000000A1", 100001), 0);
  // `openssl passwd -6 -salt line5800 'secret & more'`: bodies are refused before the login too.
  WriteFile(stationDir + "users",
            "lead:$6$line5800$q2W4zusDmVFf22d3XfOLTqUL90I89zanrPqOsViZBKTBm4wjLFQ362js5A7JL.31oOEdO6X.CV4NB8fh3HEQ90\n");
  StartDashboard({"--users", stationDir + "users"});
  ASSERT_NE(port, 0) << address;
  const char* user = "lead";
  const char* password = "secret & more";
  ExpectAnswered("at rest", user, password);
  NoteMemory("at-rest");
  const long restKib = peakKib;

  // The kernel queues 128 connections before the program accepts them (ss shows the backlog as
  // a listening socket's Send-Q).
  const auto ss = RunProgram("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(port)});
  std::istringstream fields(ss.out);
  std::string state, recvQ, sendQ;
  fields >> state >> recvQ >> sendQ;
  EXPECT_EQ(sendQ, "128") << ss.out;

  {
    // 500 connections that say nothing.
    Sockets idle;
    for (int i = 0; i < 500; ++i) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0) << i;
      idle.fds.push_back(fd);
    }
    ExpectAnswered("500 idle connections", user, password);
    NoteMemory("500-idle");
    // At most 256 connections (and a few files of its own) are open in the program.
    EXPECT_LE(OpenFiles(dashboard->pid()), 256 + 32);
  }
  {
    // 50 slow clients sending a header line a second: each is answered 408 and closed when its
    // request has not arrived whole in 10 s, and real requests go on meanwhile.
    // Each gives up after 60 lines: a server that waited for a whole minute of them has let
    // the client set the pace.
    struct Slow {
      std::string answer;
      int lines = 0;
    };
    std::vector<std::future<Slow>> slow;
    for (int i = 0; i < 50; ++i) {
      slow.push_back(std::async(std::launch::async, [&, i] {
        Slow s;
        const int fd = Connect(port);
        if (fd < 0) return s;
        bool open = SendAll(fd, "GET / HTTP/1.1\r\n");
        for (; open && s.lines < 60; ++s.lines) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 1000) != 0) break;  // the server has answered or closed
          open = SendAll(fd, "X-Slow-" + std::to_string(i) + ": " + std::to_string(s.lines) + "\r\n");
        }
        s.answer = ReadAll(fd);
        ::close(fd);
        return s;
      }));
    }
    std::this_thread::sleep_for(2s);  // the attack under way, not a wait for a result
    ExpectAnswered("50 slow clients", user, password);
    NoteMemory("50-slow");
    for (auto& f : slow) {
      const Slow s = f.get();
      EXPECT_EQ(StatusLine(s.answer), "HTTP/1.1 408 Request Timeout");
      EXPECT_LT(s.lines, 60) << "the slow client was never cut off";
    }
  }
  {
    // A 1 GiB body, to a page that asks for a login: 413 at once, before a byte of it is read.
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /api/tiles HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"));
    auto answering = std::async(std::launch::async, [fd] { return ReadAll(fd); });
    std::atomic<bool> done{false};
    std::thread pour([&] {
      const std::string block(1 << 20, 'z');
      for (int i = 0; i < 1024 && !done && SendAll(fd, block); ++i) {
      }
    });
    ExpectAnswered("a 1 GiB body", user, password);
    const std::string answer = answering.get();
    done = true;
    ::shutdown(fd, SHUT_RDWR);
    pour.join();
    ::close(fd);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 413 Payload Too Large");
    NoteMemory("1-GiB-body");
  }
  ExpectAnswered("after the attacks", user, password);
  NoteMemory("after");
  // Bounded: the attacks add threads' stacks and buffers, never what a client sends.
  EXPECT_LT(peakKib - restKib, 64 * 1024) << "rest " << restKib << " KiB, peak " << peakKib << " KiB";
}

}  // namespace
}  // namespace pelmo::test
