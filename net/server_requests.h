#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

namespace pelmo::net {

/// Where the production server is, how its certificate is checked and how long transfers may take.
struct ServerLink {
  std::string baseUrl;  ///< scheme, host and port, ending with "/" (setting server.base_url)
  std::string caFile;   ///< CA file for https (setting server.ca_file); empty: the system's CAs
  HttpLimits limits;    ///< time and size limits of every transfer
};

/// Path of the login form below the server base URL.
inline constexpr const char* kLoginPath = "webq57_checkburn_form.php";
/// Path of the encoded-ID form below the server base URL.
inline constexpr const char* kEncodeIdPath = "webq57_encodeid.php";

/// A form request's end: how the transfer went and, when it went through, the server's answer.
struct FormReply {
  TransferInfo transfer;  ///< result, HTTP status, reason
  std::string answer;     ///< the reply as station text; empty unless the transfer was Ok
  [[nodiscard]] bool ok() const { return transfer.result == HttpResult::Ok; }
};

/// Percent-encodes a form value as application/x-www-form-urlencoded; letters, digits and
/// "*-._" stay as they are, a blank becomes "+".
[[nodiscard]] std::string FormEncode(std::string_view value);

/// Login: posts the credentials and gives back the server's answer.
[[nodiscard]] FormReply RequestLogin(const ServerLink& link, const std::string& user, const std::string& password);

/// Encoded ID for a chip-ID text and a serial text.
[[nodiscard]] FormReply RequestEncodedId(const ServerLink& link, const std::string& clientId,
                                         const std::string& mac, const std::string& serial);

/// Downloads one product HEX file into `localPath`, which is replaced only by a whole file.
[[nodiscard]] TransferInfo DownloadProductHex(const ServerLink& link, const std::string& url,
                                              const std::string& localPath);

/// True for a status that reports success (2xx); also for 0, when no status line came (a
/// server that answers without one is judged by its answer alone).
[[nodiscard]] bool IsSuccessStatus(long httpStatus);

/// A fixed word for a transfer result ("ok", "refused", "timed-out", "failed").
[[nodiscard]] const char* HttpResultCode(HttpResult result);

}  // namespace pelmo::net
