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

// One form request; the answer is touched only when the request went through.
std::string PostAndKeep(const ServerLink& link, const char* path, const std::string& body,
                        std::string& answer) {
  CHttpClient client(kAgent, link.caFile);
  std::string reply;
  if (client.PostForm(link.baseUrl + path, body.c_str(), reply) != HttpResult::Ok) return {};
  answer = reply;
  return reply;
}

}  // namespace

std::string FormEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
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

std::string RequestLogin(const ServerLink& link, std::string user, std::string password,
                         std::string& answer) {
  const std::string body = "username=" + FormEncode(user) + "&password=" + FormEncode(password);
  return PostAndKeep(link, kLoginPath, body, answer);
}

std::string RequestEncodedId(const ServerLink& link, std::string clientId, std::string mac,
                             std::string serial, std::string& answer) {
  const std::string body = "sessionid=" + FormEncode(clientId) + "&mac=" + FormEncode(mac) +
                           "&serial=" + FormEncode(serial);
  return PostAndKeep(link, kEncodeIdPath, body, answer);
}

std::string DownloadProductHex(const ServerLink& link, std::string url, std::string localPath) {
  CHttpClient client(kAgent, link.caFile);
  return client.DownloadToFile(url, localPath) ? "OK" : "FAIL";
}

}  // namespace pelmo::net
