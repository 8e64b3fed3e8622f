#pragma once

#include <optional>
#include <string>

#include "net/http_client.h"
#include "station/texts.h"

namespace pelmo::station {

/// The operator's words for a server request that reached no server or got an error status:
/// "无法连接服务器:" + base URL + the reason in words; nothing when the request went through with
/// a success status, and when the station's own rules refused the reply (too large, no web address).
[[nodiscard]] std::optional<OperatorText> ServerUnreachableText(const std::string& baseUrl,
                                                                const net::TransferInfo& transfer);

}  // namespace pelmo::station
