#include "station/link_texts.h"

#include "net/server_requests.h"

namespace pelmo::station {

std::optional<OperatorText> ServerUnreachableText(const std::string& baseUrl, const net::TransferInfo& transfer) {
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
