#pragma once

#include <chrono>
#include <string>

#include <curl/curl.h>

namespace pelmo::net {

/// Result of a form request.
enum class HttpResult { Ok = 0, Failed = 1, TimedOut = 2 };

/// Limits of the client's transfers; the station runs with the defaults, tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds formConnect{1000};      ///< connect time-out of form requests
  std::chrono::milliseconds downloadConnect{2000};  ///< connect time-out of downloads
  std::chrono::seconds receiveStall{30};            ///< a transfer that receives nothing this long ends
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
  /// Fetches an http or https `url` into `localPath`; true only when the server answered 200 and
  /// the whole body arrived, which then replaces `localPath`. Otherwise `localPath` stays as it was.
  [[nodiscard]] bool DownloadToFile(const std::string& url, const std::string& localPath);

 private:
  CURL* m_session = nullptr;           // the form requests' handle; null when it could not be set up
  curl_slist* m_request = nullptr;     // header lines of the form request under way
  std::string m_agent;
  std::string m_caFile;
  HttpLimits m_limits;
};

}  // namespace pelmo::net
