#pragma once

#include <string>
#include <string_view>

namespace pelmo::net {

/// Where the production server is and how its certificate is checked.
struct ServerLink {
  std::string baseUrl;  ///< scheme, host and port, ending with "/" (setting server.base_url)
  std::string caFile;   ///< CA file for https (setting server.ca_file); empty: the system's CAs
};

/// Path of the login form below the server base URL.
inline constexpr const char* kLoginPath = "webq57_checkburn_form.php";
/// Path of the encoded-ID form below the server base URL.
inline constexpr const char* kEncodeIdPath = "webq57_encodeid.php";

/// Percent-encodes a form value as application/x-www-form-urlencoded; letters, digits and
/// "*-._" stay as they are, a blank becomes "+".
[[nodiscard]] std::string FormEncode(std::string_view value);

/// Login: posts the credentials; on success stores the server's answer in `answer` and returns
/// it, otherwise returns the empty text and leaves `answer` as it was.
std::string RequestLogin(const ServerLink& link, std::string user, std::string password,
                         std::string& answer);

/// Encoded ID for a chip-ID text and a serial text; the same answer pattern as `RequestLogin`.
std::string RequestEncodedId(const ServerLink& link, std::string clientId, std::string mac,
                             std::string serial, std::string& answer);

/// Downloads one product HEX file; "OK" when it is in place, "FAIL" otherwise.
[[nodiscard]] std::string DownloadProductHex(const ServerLink& link, std::string url,
                                             std::string localPath);

}  // namespace pelmo::net
