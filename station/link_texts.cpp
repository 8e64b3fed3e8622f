/*
 * Turns server answers and failed transfers into texts for the operator. An answer is cut down to
 * its readable first line, then stripped of outer blanks to give a code, which the refusal
 * functions compare with the ones they know. Transfer failures take a separate path that reads the
 * TransferInfo and not the answer. The functions keep no state.
 */
#include "station/link_texts.h"

#include "net/server_requests.h"

namespace pelmo::station {
namespace {

constexpr std::size_t kShownAnswerCharacters = 80;

// The error code a short answer carries, blanks around it aside.
std::string AnswerCode(const std::string& answer) {
  const std::string shown = AnswerShown(answer);
  const auto first = shown.find_first_not_of(' ');
  // A blank answer has no first character to cut from; substr with npos would throw. Otherwise "
  // E13 " gives first 1 and last 3, hence substr(1, 3), "E13".
  if (first == std::string::npos) return {};
  return shown.substr(first, shown.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string AnswerShown(const std::string& answer) {
  std::string shown;
  // Counts lead bytes, not bytes: 80 Chinese characters of three bytes each pass as 240 bytes, and
  // the 81st lead byte ends the loop.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // Unsigned, since a UTF-8 byte from 0x80 up would be negative in a signed char and be dropped
    // below as a control character.
    const auto c = static_cast<unsigned char>(answer[i]);
    if (c == '\n' || c == '\r') break;
    if (c < 0x20 || c == 0x7F) continue;
    // A character's continuation bytes stay with it, so the cut never splits one.
    if ((c & 0xC0) != 0x80 && characters++ == kShownAnswerCharacters) break;
    shown += answer[i];
  }
  return shown;
}

OperatorText LoginRefusalText(const std::string& answer) {
  const std::string code = AnswerCode(answer);
  // The answer itself is the fallback, replaced when the code is empty or known. An answer of
  // blanks alone counts as empty.
  OperatorText why{TextId::ServerAnswered, {AnswerShown(answer)}};
  if (code.empty()) why = {TextId::ServerAnsweredNothing, {}};
  if (code == "E01") why = {TextId::ServerWrongCredentials, {code}};
  if (code == "E03") why = {TextId::ServerNoProducts, {code}};
  return {TextId::TwoLines, {}, {{TextId::ReplyError, {}}, why}};
}

std::optional<OperatorText> IdRefusalText(const std::string& answer, const std::string& userName,
                                          const std::string& chipId, const std::string& serial) {
  const std::string code = AnswerCode(answer);
  if (code == "E10") return OperatorText{TextId::RefusedSession, {userName}};
  if (code == "E11") return OperatorText{TextId::RefusedChipId, {chipId}};
  if (code == "E12") return OperatorText{TextId::RefusedSerialFormat, {serial}};
  if (code == "E13") return OperatorText{TextId::RefusedSerialTaken, {serial}};
  return std::nullopt;
}

bool SerialTakenElsewhere(const std::string& answer) { return AnswerCode(answer) == "E13"; }

std::optional<OperatorText> ServerUnreachableText(const std::string& baseUrl, const net::TransferInfo& transfer) {
  // The transfer's own reason stays unless a case below finds better words, as with
  // LinkFailure::Other and no error status.
  OperatorText why{TextId::Verbatim, {transfer.reason}};
  // A reply the station's own rules refused (too large, not http/https) came from somewhere.
  if (transfer.result == net::HttpResult::Refused) return std::nullopt;
  if (transfer.result == net::HttpResult::Ok) {
    if (net::IsSuccessStatus(transfer.httpStatus)) return std::nullopt;
    why = {TextId::LinkCaseHttpStatus, {std::to_string(transfer.httpStatus)}};
  } else {
    switch (transfer.failure) {
      case net::LinkFailure::Refused: why = {TextId::LinkCaseRefused, {}}; break;
      case net::LinkFailure::TimedOut: why = {TextId::LinkCaseTimedOut, {}}; break;
      case net::LinkFailure::NameNotFound: why = {TextId::LinkCaseNameNotFound, {}}; break;
      case net::LinkFailure::CertificateNotTrusted: why = {TextId::LinkCaseCertificate, {}}; break;
      case net::LinkFailure::None:
      case net::LinkFailure::Other: break;
    }
    // Covers a time-out told by the result alone, which the switch leaves at the raw reason.
    if (transfer.failure == net::LinkFailure::None && transfer.result == net::HttpResult::TimedOut) {
      why = {TextId::LinkCaseTimedOut, {}};
    }
    // A status that came with a failed transfer says more than curl's words.
    if (transfer.failure == net::LinkFailure::Other && transfer.httpStatus >= 400) {
      why = {TextId::LinkCaseHttpStatus, {std::to_string(transfer.httpStatus)}};
    }
  }
  return OperatorText{TextId::ServerUnreachable, {baseUrl}, {why}};
}

}  // namespace pelmo::station
