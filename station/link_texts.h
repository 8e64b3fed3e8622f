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

/// The server's own answer as an operator may read it: its first line, control characters
/// removed, at most 80 characters.
[[nodiscard]] std::string AnswerShown(const std::string& answer);

/// Why the server refused a login, in words: "服务器回答:" + its answer, with what the answer
/// means where the server's error code says so.
[[nodiscard]] OperatorText LoginRefusalText(const std::string& answer);

/// The server's refusal of an encoded ID in words, for the error codes the server documents
/// (nothing for an answer that is no such code). `serial` and `chipId` are what was asked for.
[[nodiscard]] std::optional<OperatorText> IdRefusalText(const std::string& answer, const std::string& userName,
                                                        const std::string& chipId, const std::string& serial);

/// True when the server refused the serial because it issued it to another chip: the serial is
/// spent for this station.
[[nodiscard]] bool SerialTakenElsewhere(const std::string& answer);

}  // namespace pelmo::station
