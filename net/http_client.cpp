/*
 * Makes blocking HTTP transfers with libcurl: form requests whose reply ends up in a string, and
 * downloads that end up in a file. Both check the URL scheme, take their common options from
 * ApplyTransferOptions and report through Finish, which keeps the outcome for lastTransfer. Form
 * requests share one handle that is reset each time; a download makes its own. The write callbacks
 * stop a transfer by returning 0 and may leave a flag in their sink, which is read before curl's
 * own code because curl reports just a write error.
 */
#include "net/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/atomic_file.h"
#include "platform/exe_path.h"
#include "platform/interrupt.h"
#include "platform/trace.h"

namespace pelmo::net {
namespace {

// Both the constructor and DownloadToFile come through here; call_once makes threads that arrive
// together wait until curl is set up.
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

// Frees a download's handle on every way out of DownloadToFile, exceptions included.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Borrows its strings and the error buffer. curl keeps the buffer's address and writes to it
// during the transfer, so it must outlive curl_easy_perform. Both callers fill the fields by
// position, so their order matters.
struct TransferSetup {
  const std::string* agent = nullptr;  // null or empty: no user agent line
  const std::string* caFile = nullptr;
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds receiveStall{0};
  std::chrono::milliseconds total{0};
  char* errorBuffer = nullptr;
};

// curl asks this at least once a second, while it connects and while it waits for an answer:
// a transfer ends as soon as the station is told to end (SIGTERM, SIGINT, SIGHUP).
int EndWhenTold(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return platform::InterruptSignal() != 0 ? 1 : 0; }

// Options common to both kinds of transfer: HTTP/1.0, one fresh connection, web schemes only,
// verified TLS, bounded connect and bounded silence.
void ApplyTransferOptions(CURL* h, const TransferSetup& s) {
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, since CURLOPT_FOLLOWLOCATION stays at its default of off; this
  // limit would count if that were switched on.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  // Works together with the time below: a transfer slower than one byte per second for that long
  // ends as CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl counts the stall in whole seconds; a shorter limit still ends a silent transfer.
  const auto stallSeconds = std::max<long long>(1, (s.receiveStall.count() + 999) / 1000);
  // Rounded up to whole seconds: 1500 ms gives 2 and 30000 ms gives 30. At least 1 is kept because
  // 0 would switch the check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallSeconds));
  // curl takes 0 as no limit, so a setup that leaves total at its default is not bounded here.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total.count()));
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &EndWhenTold);
  // curl does not call the progress function unless this is 0, and EndWhenTold would then never
  // run. A stop it asks for comes back as CURLE_ABORTED_BY_CALLBACK, which ends as Failed with
  // LinkFailure::Other.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the requested host.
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

// Carries state between WriteDownload and DownloadToFile. The flags tell apart the causes that
// curl folds into one write error; with neither set, the status is the next thing to look at.
struct DownloadSink {
  CURL* handle = nullptr;
  platform::AtomicFile* file = nullptr;
  std::size_t limit = 0;
  std::size_t received = 0;
  long status = 0;
  bool fileFailed = false;
  bool tooLarge = false;
};

// Body bytes go to the temporary file only once the status is known to be 200; any other
// status ends the transfer before a file is made.
size_t WriteDownload(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  // curl delivers body bytes after the headers, so the status is already known at the first call.
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->status);
  if (sink->status != 200) return 0;
  // Counted before the write, so a body of exactly the limit passes and one byte more is refused
  // without reaching the file.
  sink->received += size * count;
  if (sink->received > sink->limit) {
    sink->tooLarge = true;
    return 0;
  }
  if (!sink->file->Write(std::string_view(data, size * count))) {
    sink->fileFailed = true;
    return 0;
  }
  return size * count;
}

struct AnswerSink {
  std::string bytes;
  std::size_t limit = 0;
  bool tooLarge = false;
};

// Appends a chunk, or returns 0 to end the transfer. With the default limit of 1048576 bytes and
// 1048000 held, a chunk of 576 still fits and one of 577 does not.
size_t AppendToAnswer(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  if (sink->bytes.size() + size * count > sink->limit) {
    sink->tooLarge = true;
    return 0;
  }
  // An exception must not travel through curl's C code, so it is turned into a short count here.
  try {
    sink->bytes.append(data, size * count);
    return size * count;
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer as failed
  }
}

// The station's word for why curl found no server to talk to.
LinkFailure LinkFailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return LinkFailure::None;
    case CURLE_COULDNT_CONNECT: return LinkFailure::Refused;
    // Covers the connect, stall and total limits alike, as curl reports them with the same code.
    case CURLE_OPERATION_TIMEDOUT: return LinkFailure::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return LinkFailure::NameNotFound;
    case CURLE_PEER_FAILED_VERIFICATION:
    // A CA file that cannot be loaded counts as an untrusted certificate too, because no server
    // can be verified with it.
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return LinkFailure::CertificateNotTrusted;
    default: return LinkFailure::Other;
  }
}

std::string CurlReason(CURLcode rc, const char* errorBuffer) {
  // curl's buffer holds the more specific text; when it is empty, the general text for the code
  // stands in.
  return (errorBuffer && *errorBuffer) ? errorBuffer : curl_easy_strerror(rc);
}

}  // namespace

// If no handle can be made, the object still exists: SendForm then answers Failed, while
// DownloadToFile does not depend on m_session.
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

// curl does not copy the header list, so it may not be freed while a transfer uses it. The pointer
// is set to null, which makes a second call harmless.
void CHttpClient::CloseRequest() {
  if (m_request) curl_slist_free_all(m_request);
  m_request = nullptr;
}

HttpResult CHttpClient::PostForm(const std::string& url, const char* body, std::string& answer) {
  return SendForm("POST", url, body, answer);
}

// The body travels as request content here too; it is not added to the URL.
HttpResult CHttpClient::GetForm(const std::string& url, const char* body, std::string& answer) {
  return SendForm("GET", url, body, answer);
}

// Keeps the rule that a result other than Ok never carries LinkFailure::None. It replaces the
// whole of m_last, so localFile falls back to false and must be set after this call.
HttpResult CHttpClient::Finish(HttpResult result, long status, std::string reason, LinkFailure failure) {
  if (result != HttpResult::Ok && failure == LinkFailure::None) failure = LinkFailure::Other;
  m_last = TransferInfo{result, status, std::move(reason), failure};
  return result;
}

HttpResult CHttpClient::SendForm(const char* verb, const std::string& url, const char* body,
                                 std::string& answer) {
  // Cleared before the first check, so that early returns leave no text of an earlier request.
  answer.clear();
  if (!IsWebUrl(url)) {
    platform::Trace("http: only http and https URLs are requested\n");
    return Finish(HttpResult::Refused, 0, "only http and https addresses are used");
  }
  if (!m_session || !verb || !*verb) return Finish(HttpResult::Failed, 0, "no HTTP client");

  try {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Drops the options of the previous request, such as a custom verb, and must therefore come
    // before any option is set.
    curl_easy_reset(m_session);
    ApplyTransferOptions(m_session, {&m_agent, &m_caFile, m_limits.formConnect, m_limits.receiveStall,
                                     m_limits.formTotal, errorBuffer});
    CloseRequest();
    // A name with a colon and nothing behind it, as in the last entry, tells curl to leave out its
    // own header of that name.
    for (const char* line : {"Accept: *,*/*", "Accept-Language: zh-cn",
                             "Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
      // On failure curl returns null and leaves the old list alone; a separate variable keeps that
      // list reachable so it can be freed.
      curl_slist* grown = curl_slist_append(m_request, line);
      if (!grown) {
        CloseRequest();
        return Finish(HttpResult::Failed, 0, "out of memory");
      }
      m_request = grown;
    }
    // With a null pointer curl would fetch the data through its read callback instead, so no body
    // becomes an empty one.
    const char* data = body ? body : "";
    AnswerSink raw;
    raw.limit = m_limits.maxAnswerBytes;
    curl_easy_setopt(m_session, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_session, CURLOPT_HTTPHEADER, m_request);
    // This makes the request a POST. curl keeps the pointer without copying, so the body must stay
    // unchanged until the transfer ends.
    curl_easy_setopt(m_session, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(m_session, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(std::strlen(data)));
    // Changes just the word in the request line; the body is still sent as set above.
    if (std::string_view(verb) != "POST") curl_easy_setopt(m_session, CURLOPT_CUSTOMREQUEST, verb);
    curl_easy_setopt(m_session, CURLOPT_WRITEFUNCTION, &AppendToAnswer);
    curl_easy_setopt(m_session, CURLOPT_WRITEDATA, &raw);

    const CURLcode rc = curl_easy_perform(m_session);
    long status = 0;
    curl_easy_getinfo(m_session, CURLINFO_RESPONSE_CODE, &status);
    CloseRequest();
    // Asked before rc, because a reply cut off at the limit also shows up as a write error and
    // would be reported as Failed instead of Refused.
    if (raw.tooLarge) {
      platform::Trace("http: reply larger than " + std::to_string(m_limits.maxAnswerBytes) + " bytes\n");
      return Finish(HttpResult::Refused, status,
                    "the reply is larger than " + std::to_string(m_limits.maxAnswerBytes) + " bytes");
    }
    if (rc != CURLE_OK) {
      TraceFailure(rc, errorBuffer);
      return Finish(rc == CURLE_OPERATION_TIMEDOUT ? HttpResult::TimedOut : HttpResult::Failed, status,
                    CurlReason(rc, errorBuffer), LinkFailureOf(rc));
    }
    // The text may differ from the raw bytes: a zero byte drops the rest of its chunk, and
    // malformed UTF-8 becomes question marks.
    answer = ReplyToStationText(raw.bytes);
    // A complete reply with status 404 or 500 is Ok as well; callers who care must look at
    // httpStatus.
    return Finish(HttpResult::Ok, status, {});
  } catch (const std::exception&) {
    CloseRequest();
    answer.clear();
    platform::Trace("http: out of memory\n");
    return Finish(HttpResult::Failed, 0, "out of memory");
  }
}

HttpResult CHttpClient::DownloadToFile(const std::string& url, const std::string& localPath) {
  platform::Trace(url + " => " + localPath + "\n");
  if (!IsWebUrl(url)) {
    platform::Trace("http: only http and https URLs are downloaded\n");
    return Finish(HttpResult::Refused, 0, "only http and https addresses are downloaded");
  }
  try {
    GlobalInit();
    // A handle of its own keeps the download apart from the options of the form session.
    CurlHandle handle(curl_easy_init());
    if (!handle) {
      platform::Trace("http: cannot set up a download\n");
      return Finish(HttpResult::Failed, 0, "cannot set up a download");
    }
    const std::string agent = platform::ProgramName();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    ApplyTransferOptions(handle.get(), {&agent, &m_caFile, m_limits.downloadConnect, m_limits.receiveStall,
                                        m_limits.downloadTotal, errorBuffer});
    // Until Commit succeeds the target is not replaced, so the returns before it need no clean-up
    // of their own.
    platform::AtomicFile file(localPath);
    DownloadSink sink{handle.get(), &file, m_limits.maxDownloadBytes};
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &WriteDownload);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(handle.get());
    // Asked again because an answer without a body may never reach WriteDownload.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &sink.status);
    if (sink.fileFailed) {
      platform::Trace("http: " + file.error() + "\n");
      Finish(HttpResult::Failed, sink.status, file.error());
      // Set after Finish, which would otherwise reset it.
      m_last.localFile = true;
      return HttpResult::Failed;
    }
    if (sink.tooLarge) {
      platform::Trace("http: file larger than " + std::to_string(m_limits.maxDownloadBytes) + " bytes\n");
      return Finish(HttpResult::Refused, sink.status,
                    "the file is larger than " + std::to_string(m_limits.maxDownloadBytes) + " bytes");
    }
    // A 404 with a page ends as CURLE_WRITE_ERROR, since WriteDownload refuses the body; without a
    // page it ends as CURLE_OK. Both get the status as their reason, while other codes, such as a
    // time-out, are left to the next check.
    if (sink.status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
      platform::Trace("http: status " + std::to_string(sink.status) + ", nothing downloaded\n");
      return Finish(HttpResult::Failed, sink.status, "the server answered with status " + std::to_string(sink.status));
    }
    // Also catches a body shorter than its announced length, so a partial file is not committed.
    if (rc != CURLE_OK) {
      TraceFailure(rc, errorBuffer);
      return Finish(rc == CURLE_OPERATION_TIMEDOUT ? HttpResult::TimedOut : HttpResult::Failed, sink.status,
                    CurlReason(rc, errorBuffer), LinkFailureOf(rc));
    }
    if (!file.Commit()) {
      platform::Trace("http: " + file.error() + "\n");
      Finish(HttpResult::Failed, sink.status, file.error());
      m_last.localFile = true;
      return HttpResult::Failed;
    }
    return Finish(HttpResult::Ok, sink.status, {});
  } catch (const std::exception&) {
    platform::Trace("http: out of memory\n");
    return Finish(HttpResult::Failed, 0, "out of memory");
  }
}

}  // namespace pelmo::net
