/*
 * Builds form bodies for the server, sends them and hands back how the transfer ended together
 * with the answer. Each value passes through FormEncode before it is joined into a body, so that a
 * "&" or "=" inside it cannot split the form. Both form requests go through Post, while the file
 * download calls the HTTP client directly.
 */
#include "net/server_requests.h"

#include <utility>

#include "net/http_client.h"

namespace pelmo::net {
namespace {

constexpr const char* kAgent = "PELMO";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// One form request; the answer is there only when the request went through.
FormReply Post(const ServerLink& link, const char* path, const std::string& body) {
  CHttpClient client(kAgent, link.caFile, link.limits);
  FormReply reply;
  (void)client.PostForm(link.baseUrl + path, body.c_str(), reply.answer);
  // The call's own return value is dropped, so this record is where callers learn of a failure.
  reply.transfer = client.lastTransfer();
  return reply;
}

}  // namespace

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned first: a plain char may be negative from 0x80 up, and the shift below would then
    // index before kHex. The UTF-8 bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

FormReply RequestLogin(const ServerLink& link, const std::string& user, const std::string& password) {
  return Post(link, kLoginPath, "username=" + FormEncode(user) + "&password=" + FormEncode(password));
}

FormReply RequestEncodedId(const ServerLink& link, const std::string& clientId, const std::string& mac,
                           const std::string& serial) {
  return Post(link, kEncodeIdPath,
              "sessionid=" + FormEncode(clientId) + "&mac=" + FormEncode(mac) + "&serial=" + FormEncode(serial));
}

TransferInfo DownloadProductHex(const ServerLink& link, const std::string& url, const std::string& localPath) {
  CHttpClient client(kAgent, link.caFile, link.limits);
  (void)client.DownloadToFile(url, localPath);
  return client.lastTransfer();
}

bool IsSuccessStatus(long httpStatus) { return httpStatus == 0 || (httpStatus >= 200 && httpStatus < 300); }

const char* HttpResultCode(HttpResult result) {
  switch (result) {
    case HttpResult::Ok: return "ok";
    case HttpResult::Refused: return "refused";
    case HttpResult::TimedOut: return "timed-out";
    case HttpResult::Failed: return "failed";
  }
  // Reached only by a value outside the four enumerators.
  return "failed";
}

}  // namespace pelmo::net
