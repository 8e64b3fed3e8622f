/*
 * Computes a file's SHA-256 and size in one pass, so that both describe the same bytes. A failure
 * at any step gives nothing rather than a partial digest.
 */
#include "platform/file_digest.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/regular_file.h"

namespace pelmo::platform {

std::optional<FileDigest> DigestFile(const std::string& path) {
  // A FIFO or a device in a firmware's place would hang the burn here.
  const RegularFile file = OpenRegularFile(path);
  if (!file.ok()) return std::nullopt;
  // The deleter frees the context on every return path below.
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  FileDigest digest;
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any byte has arrived, so it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(got)) != 1) return std::nullopt;
    digest.size += static_cast<std::uintmax_t>(got);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: 0xA7 becomes "a7", and the 32 bytes make 64 characters.
    digest.sha256 += kHex[md[i] >> 4];
    digest.sha256 += kHex[md[i] & 0x0F];
  }
  return digest;
}

}  // namespace pelmo::platform
