#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pelmo::server {

/// How the trial server runs; the defaults match a station with its default settings.
struct TrialServerOptions {
  std::string bind = "127.0.0.1";                ///< address to listen on
  int port = 8058;                               ///< 0: any free port
  std::string root = ".";                        ///< products are root/products/*.hex
  std::map<std::string, std::string> accounts{{"guest", "guest"}};  ///< user -> password
  std::string tlsCert;                           ///< PEM certificate chain; with tlsKey: HTTPS
  std::string tlsKey;                            ///< PEM private key
  std::string requestLog;                        ///< file that receives every request; empty: none
  std::string secret = "pelmo-trial";            ///< HMAC key of the encoded IDs
  std::string testUser = "13800000000";          ///< session value of the station's test command
};

/// Error codes of the protocol; each is shorter than five characters, which the station reads
/// as a refusal.
namespace code {
inline constexpr const char* kBadCredentials = "E01";  ///< unknown user or wrong password
inline constexpr const char* kNoProducts = "E03";      ///< the account may log in, but nothing is offered
inline constexpr const char* kUnknownSession = "E10";  ///< sessionid is neither a user nor the test user
inline constexpr const char* kBadMac = "E11";          ///< mac is not 20 hexadecimal digits
inline constexpr const char* kBadSerial = "E12";       ///< serial is not 6 decimal digits
inline constexpr const char* kSerialTaken = "E13";     ///< serial already issued to another mac
}  // namespace code

/// Reads an accounts file: "user:password" lines; blank lines and lines starting with "#" are
/// skipped. False with a reason naming the line when the file cannot be read or a line is bad.
[[nodiscard]] bool LoadAccounts(const std::string& file, std::map<std::string, std::string>& accounts,
                                std::string& error);

/// The product names offered: the stems of root/products/*.hex that the station accepts as
/// plain file names and that hold no ",", in byte order.
[[nodiscard]] std::vector<std::string> ProductNames(const std::string& root);

/// First 6 bytes of HMAC-SHA-256(secret, mac + ":" + serial) as 12 upper-case hex digits.
[[nodiscard]] std::string EncodedId(std::string_view secret, std::string_view mac, std::string_view serial);

/// The form text with the value of every "password" field replaced by "********".
[[nodiscard]] std::string MaskPassword(std::string_view form);

/// The production server for trials: login with the product list, product HEX downloads,
/// encoded IDs with a ledger of issued serials.
class TrialServer {
 public:
  explicit TrialServer(TrialServerOptions options);
  ~TrialServer();
  TrialServer(const TrialServer&) = delete;
  TrialServer& operator=(const TrialServer&) = delete;

  /// Loads TLS material, opens the request log and binds; false with a reason on failure.
  [[nodiscard]] bool Bind(std::string& error);
  /// Serves requests until `Stop`; false when the server could not run.
  bool Serve();
  /// Ends `Serve`; safe from any thread.
  void Stop();
  /// True while `Serve` accepts requests.
  [[nodiscard]] bool IsRunning() const;
  /// The port bound (the chosen one when the options asked for 0).
  [[nodiscard]] int port() const { return m_port; }
  /// "http" or "https".
  [[nodiscard]] std::string scheme() const { return m_options.tlsCert.empty() ? "http" : "https"; }
  /// The address as a URL host: IPv6 addresses in brackets.
  [[nodiscard]] std::string urlHost() const;
  /// The base URL a station puts into its settings, ending with "/".
  [[nodiscard]] std::string baseUrl() const;

 private:
  void Route();
  void HandleLogin(const httplib::Request& req, httplib::Response& res);
  void HandleEncodeId(const httplib::Request& req, httplib::Response& res);
  void HandleProduct(const httplib::Request& req, httplib::Response& res);
  void LogRequest(const httplib::Request& req, const httplib::Response& res);
  [[nodiscard]] std::string BaseUrlFor(const httplib::Request& req) const;
  [[nodiscard]] bool IsSession(const std::string& id) const;

  TrialServerOptions m_options;
  std::unique_ptr<httplib::Server> m_server;
  int m_port = 0;
  std::mutex m_ledgerMutex;
  std::map<std::string, std::string> m_ledger;  // serial -> mac it was issued to
  std::mutex m_logMutex;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_log{nullptr, &std::fclose};
};

}  // namespace pelmo::server
