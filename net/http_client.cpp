#include "net/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string_view>
#include <utility>

#include "net/reply_text.h"
#include "platform/exe_path.h"
#include "platform/trace.h"

namespace pelmo::net {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Only the two web schemes are spoken; anything else is refused before any traffic.
bool IsWebUrl(std::string_view url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct TransferSetup {
  const std::string* agent = nullptr;  // null or empty: no user agent line
  const std::string* caFile = nullptr;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::seconds receiveStall{0};
  char* errorBuffer = nullptr;
};

// Options common to both kinds of transfer: HTTP/1.0, one fresh connection, web schemes only,
// verified TLS, bounded connect and bounded silence.
void ApplyTransferOptions(CURL* h, const TransferSetup& s) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.receiveStall.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.caFile && !s.caFile->empty()) {
    // The given CA alone vouches for the server, not the system's store beside it.
    curl_easy_setopt(h, CURLOPT_CAINFO, s.caFile->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (s.agent && !s.agent->empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.agent->c_str());
}

// The reason of a failed transfer, for developers. Never carries a body.
void TraceFailure(CURLcode rc, const char* errorBuffer) {
  std::string line = "dwError = " + std::to_string(static_cast<int>(rc)) + "\n";
  line += "http: ";
  line += (errorBuffer && *errorBuffer) ? errorBuffer : curl_easy_strerror(rc);
  line += "\n";
  platform::Trace(line);
}

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer as failed
  }
}

// The download's temporary file beside its target; removed unless it was put in place.
class PartFile {
 public:
  explicit PartFile(std::string target) : m_target(std::move(target)) {}
  ~PartFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_path.empty() && !m_placed) std::remove(m_path.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool Open() {
    if (m_fd >= 0) return true;
    std::random_device rd;
    for (int tries = 0; tries < 16; ++tries) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(rd()));
      std::string path = m_target + suffix;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        m_fd = fd;
        m_path = std::move(path);
        return true;
      }
      if (errno != EEXIST) break;
    }
    m_error = std::string("cannot create a file beside ") + m_target + ": " + std::strerror(errno);
    return false;
  }

  bool Write(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(m_fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        m_error = std::string("write failed: ") + std::strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Flushes the whole body to disk and puts it in the target's place in one step.
  bool Place() {
    if (!Open()) return false;
    const bool synced = ::fsync(m_fd) == 0;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    if (!synced || !closed) {
      m_error = std::string("cannot finish the file: ") + std::strerror(errno);
      return false;
    }
    if (std::rename(m_path.c_str(), m_target.c_str()) != 0) {
      m_error = "cannot replace " + m_target + ": " + std::strerror(errno);
      return false;
    }
    m_placed = true;
    return true;
  }

  [[nodiscard]] const std::string& error() const { return m_error; }

 private:
  std::string m_target;
  std::string m_path;
  std::string m_error;
  int m_fd = -1;
  bool m_placed = false;
};

struct DownloadSink {
  CURL* handle = nullptr;
  PartFile* file = nullptr;
  long status = 0;
  bool fileFailed = false;
};

// Body bytes go to the temporary file only once the status is known to be 200; any other
// status ends the transfer before a file is made.
size_t WriteDownload(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->status);
  if (sink->status != 200) return 0;
  if (!sink->file->Open() || !sink->file->Write(data, size * count)) {
    sink->fileFailed = true;
    return 0;
  }
  return size * count;
}

}  // namespace

CHttpClient::CHttpClient(std::string agent, std::string caFile, HttpLimits limits)
    : m_agent(std::move(agent)), m_caFile(std::move(caFile)), m_limits(limits) {
  GlobalInit();
  m_session = curl_easy_init();
  if (!m_session) platform::Trace("http: cannot set up a client\n");
}

CHttpClient::~CHttpClient() {
  CloseRequest();
  if (m_session) curl_easy_cleanup(m_session);
  m_session = nullptr;
}

void CHttpClient::CloseRequest() {
  if (m_request) curl_slist_free_all(m_request);
  m_request = nullptr;
}

HttpResult CHttpClient::PostForm(const std::string& url, const char* body, std::string& answer) {
  return SendForm("POST", url, body, answer);
}

HttpResult CHttpClient::GetForm(const std::string& url, const char* body, std::string& answer) {
  return SendForm("GET", url, body, answer);
}

HttpResult CHttpClient::SendForm(const char* verb, const std::string& url, const char* body,
                                 std::string& answer) {
  answer.clear();
  if (!IsWebUrl(url)) {
    platform::Trace("http: only http and https URLs are requested\n");
    return HttpResult::Failed;
  }
  if (!m_session || !verb || !*verb) return HttpResult::Failed;

  try {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_reset(m_session);
    ApplyTransferOptions(m_session, {&m_agent, &m_caFile, m_limits.formConnect, m_limits.receiveStall,
                                     errorBuffer});
    CloseRequest();
    for (const char* line : {"Accept: *,*/*", "Accept-Language: zh-cn",
                             "Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
      curl_slist* grown = curl_slist_append(m_request, line);
      if (!grown) {
        CloseRequest();
        return HttpResult::Failed;
      }
      m_request = grown;
    }
    const char* data = body ? body : "";
    std::string raw;
    curl_easy_setopt(m_session, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_session, CURLOPT_HTTPHEADER, m_request);
    curl_easy_setopt(m_session, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(m_session, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(data)));
    if (std::string_view(verb) != "POST") curl_easy_setopt(m_session, CURLOPT_CUSTOMREQUEST, verb);
    curl_easy_setopt(m_session, CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(m_session, CURLOPT_WRITEDATA, &raw);

    const CURLcode rc = curl_easy_perform(m_session);
    CloseRequest();
    if (rc != CURLE_OK) {
      TraceFailure(rc, errorBuffer);
      return rc == CURLE_OPERATION_TIMEDOUT ? HttpResult::TimedOut : HttpResult::Failed;
    }
    answer = ReplyToStationText(raw);
    return HttpResult::Ok;
  } catch (const std::exception&) {
    CloseRequest();
    answer.clear();
    platform::Trace("http: out of memory\n");
    return HttpResult::Failed;
  }
}

bool CHttpClient::DownloadToFile(const std::string& url, const std::string& localPath) {
  platform::Trace(url + " => " + localPath + "\n");
  if (!IsWebUrl(url)) {
    platform::Trace("http: only http and https URLs are downloaded\n");
    return false;
  }
  try {
    GlobalInit();
    CurlHandle handle(curl_easy_init());
    if (!handle) {
      platform::Trace("http: cannot set up a download\n");
      return false;
    }
    const std::string agent = platform::ProgramName();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    ApplyTransferOptions(handle.get(), {&agent, &m_caFile, m_limits.downloadConnect,
                                        m_limits.receiveStall, errorBuffer});
    PartFile file(localPath);
    DownloadSink sink{handle.get(), &file};
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &WriteDownload);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(handle.get());
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &sink.status);
    if (sink.fileFailed) {
      platform::Trace("http: " + file.error() + "\n");
      return false;
    }
    if (sink.status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
      platform::Trace("http: status " + std::to_string(sink.status) + ", nothing downloaded\n");
      return false;
    }
    if (rc != CURLE_OK) {
      TraceFailure(rc, errorBuffer);
      return false;
    }
    if (!file.Place()) {
      platform::Trace("http: " + file.error() + "\n");
      return false;
    }
    return true;
  } catch (const std::exception&) {
    platform::Trace("http: out of memory\n");
    return false;
  }
}

}  // namespace pelmo::net
