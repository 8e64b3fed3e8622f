#pragma once

// A real browser for tests: Debian's chromium in headless mode, driven through chromedriver's
// WebDriver HTTP interface (plain JSON over loopback, so the test needs no client library of
// its own). Chromium runs with a fresh profile and without any background traffic.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "record/listing.h"
#include "tests/support/background_program.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::test {

class WebDriver {
 public:
  /// Starts chromedriver and a headless chromium session; ok() says whether it did, error() why not.
  WebDriver() {
    const auto driver = FindProgram("chromedriver");
    const auto chromium = FindProgram("chromium");
    if (!driver || !chromium) {
      m_error = "chromium and chromedriver are needed (scripts/setup installs chromium and chromium-driver)";
      return;
    }
    m_port = FreeLoopbackPort();
    m_driver = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{driver->string(), "--port=" + std::to_string(m_port), "--allowed-ips=127.0.0.1"});
    m_client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    m_client->set_read_timeout(60, 0);
    for (int i = 0; i < 100 && !m_client->Get("/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string args = "[\"--headless\", \"--no-sandbox\", \"--disable-gpu\", \"--disable-quic\", \"--no-first-run\", "
                             "\"--disable-background-networking\", \"--disable-component-update\", \"--disable-sync\", "
                             "\"--window-size=1280,900\", \"--user-data-dir=" + m_profile.dir() + "\"]";
    const std::string caps = "{\"capabilities\": {\"alwaysMatch\": {\"browserName\": \"chrome\", \"goog:loggingPrefs\": "
                             "{\"browser\": \"ALL\"}, \"goog:chromeOptions\": {\"binary\": " +
                             record::JsonString(chromium->string()) + ", \"args\": " + args + "}}}}";
    auto r = m_client->Post("/session", caps, "application/json");
    std::smatch m;
    const std::string body = r ? r->body : "";
    if (!r || r->status != 200 || !std::regex_search(body, m, std::regex("\"sessionId\"\\s*:\\s*\"([^\"]+)\""))) {
      m_error = "no browser session: " + body;
      return;
    }
    m_session = "/session/" + m[1].str();
  }
  ~WebDriver() {
    if (!m_session.empty()) m_client->Delete(m_session.c_str());
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  [[nodiscard]] bool ok() const { return !m_session.empty(); }
  [[nodiscard]] const std::string& error() const { return m_error; }

  /// Opens a page and waits for it to load; false when the browser could not.
  bool Go(const std::string& url) {
    auto r = m_client->Post((m_session + "/url").c_str(), "{\"url\": " + record::JsonString(url) + "}", "application/json");
    return r && r->status == 200;
  }

  /// Sets the window's outer size (a supervisor's 1920 x 1080 screen ...); false when it could not.
  bool Resize(int width, int height) {
    auto r = m_client->Post((m_session + "/window/rect").c_str(),
                            "{\"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) + "}", "application/json");
    return r && r->status == 200;
  }

  /// Runs `script` (a function body; `return` gives its value) in the page; the WebDriver answer
  /// ("{\"value\": ...}") as text.
  std::string Run(const std::string& script) {
    auto r = m_client->Post((m_session + "/execute/sync").c_str(),
                            "{\"script\": " + record::JsonString(script) + ", \"args\": []}", "application/json");
    return r ? r->body : "";
  }

  /// A string the script returns; nothing when it returned none.
  std::optional<std::string> Text(const std::string& script) {
    const std::string answer = Run(script);
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex("^\\{\"value\":\"((?:[^\"\\\\]|\\\\.)*)\"\\}$"))) return std::nullopt;
    return m[1].str();
  }

  /// Waits up to `limit` for `script` to return true.
  bool WaitFor(const std::string& script, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (Run(script).find("\"value\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  /// The browser console's entries since the last call (chromedriver's log of type "browser").
  std::string ConsoleLog() {
    auto r = m_client->Post((m_session + "/se/log").c_str(), "{\"type\": \"browser\"}", "application/json");
    return r ? r->body : "";
  }

  /// A PNG of the window.
  std::string Screenshot() {
    auto r = m_client->Get((m_session + "/screenshot").c_str());
    return r ? r->body : "";
  }

 private:
  static int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  TempDir m_profile{"pelmo-chromium"};
  int m_port = 0;
  std::unique_ptr<BackgroundProgram> m_driver;
  std::unique_ptr<httplib::Client> m_client;
  std::string m_session;
  std::string m_error;
};

}  // namespace pelmo::test
