#pragma once

#include <chrono>
#include <string>

#include <curl/curl.h>

namespace pelmo::net {

/// Result of a transfer.
enum class HttpResult {
  Ok = 0,        ///< the whole reply arrived (a download: with status 200, and is in place)
  Failed = 1,    ///< no usable reply: connection, TLS, status or file trouble (see `TransferInfo`)
  TimedOut = 2,  ///< a time limit of the transfer passed
  Refused = 3,   ///< the station's own rules refused it: not http/https, or the reply too large
};

/// Limits of the client's transfers; the station runs with the defaults, tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds formConnect{1000};      ///< connect time-out of form requests
  std::chrono::milliseconds downloadConnect{2000};  ///< connect time-out of downloads
  std::chrono::milliseconds receiveStall{30000};    ///< a transfer that receives nothing this long ends
  std::chrono::milliseconds formTotal{60000};       ///< longest form request, all in
  std::chrono::milliseconds downloadTotal{300000};  ///< longest download, all in
  std::size_t maxAnswerBytes = 1u << 20;            ///< largest form reply
  std::size_t maxDownloadBytes = 16u << 20;         ///< largest product file
};

/// Why a transfer reached no server that would answer it, in the station's own terms.
enum class LinkFailure {
  None,                   ///< the transfer went through (its status may still be an error)
  Refused,                ///< nothing accepts connections at that address and port
  TimedOut,               ///< a time limit passed
  NameNotFound,           ///< the host name does not resolve
  CertificateNotTrusted,  ///< the server's certificate is not vouched for by the CA (or names another host)
  Other,                  ///< anything else (`reason` says what)
};

/// What the last transfer of a client found, for reports and the trace (never a body).
struct TransferInfo {
  HttpResult result = HttpResult::Failed;
  long httpStatus = 0;   ///< the server's status code, 0 when none came
  std::string reason;    ///< why it failed, for people; empty when Ok
  LinkFailure failure = LinkFailure::None;  ///< the kind of failure, when the transfer did not go through
  bool localFile = false;  ///< the download came but the local file could not be written
};

/// The station's synchronous HTTP client: form requests that give back the reply as station
/// text, and downloads into a local file. One client serves one request at a time; nothing
/// throws past it.
class CHttpClient {
 public:
  /// A client whose form requests carry `agent` as user agent; https peers are verified with
  /// the CA file `caFile` (PEM), or with the system's CAs when it is empty.
  explicit CHttpClient(std::string agent, std::string caFile = {}, HttpLimits limits = {});
  virtual ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  /// Sends a form request with `verb` and `body` (null: no data) to an http or https `url` and
  /// reads the whole reply, whatever its status, into `answer`; `answer` is empty unless `Ok`.
  [[nodiscard]] HttpResult SendForm(const char* verb, const std::string& url, const char* body,
                                    std::string& answer);
  /// `SendForm` with the verb "POST".
  [[nodiscard]] HttpResult PostForm(const std::string& url, const char* body, std::string& answer);
  /// `SendForm` with the verb "GET".
  [[nodiscard]] HttpResult GetForm(const std::string& url, const char* body, std::string& answer);
  /// Releases what the request under way holds; nothing when none is.
  void CloseRequest();
  /// Fetches an http or https `url` into `localPath`; Ok only when the server answered 200 and
  /// the whole body arrived, which then replaces `localPath`. Otherwise `localPath` stays as it was.
  [[nodiscard]] HttpResult DownloadToFile(const std::string& url, const std::string& localPath);
  /// What the last request or download found.
  [[nodiscard]] const TransferInfo& lastTransfer() const { return m_last; }

 private:
  CURL* m_session = nullptr;           // the form requests' handle; null when it could not be set up
  curl_slist* m_request = nullptr;     // header lines of the form request under way
  std::string m_agent;
  std::string m_caFile;
  HttpLimits m_limits;
  TransferInfo m_last;

  HttpResult Finish(HttpResult result, long status, std::string reason,
                    LinkFailure failure = LinkFailure::None);
};

}  // namespace pelmo::net
