#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace pelmo::test {

/// The encoded ID the trial server issues for a chip-ID text and a serial text, computed here
/// from its published rule (first six bytes of HMAC-SHA-256(secret, mac ":" serial), as 12
/// upper-case hex digits), not taken from what the station reports.
inline std::string TrialServerId(const std::string& secret, const std::string& mac, const std::string& serial) {
  const std::string message = mac + ":" + serial;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned i = 0; i < 6 && i < length; ++i) {
    id += kDigits[digest[i] >> 4];
    id += kDigits[digest[i] & 0x0F];
  }
  return id;
}

}  // namespace pelmo::test
