// The digest of a file the record keeps for the firmware and the parameters: checked against
// published SHA-256 vectors and against the openssl command line, around the 64 KiB pieces the
// file is read in.
#include "platform/file_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::platform {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Bytes that differ from one position to the next, so that a byte left out or read twice shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

TEST(DigestFile, MatchesPublishedVectors) {
  const struct {
    const char* what;
    std::string bytes;
    const char* sha256;
  } cases[] = {
      {"empty file", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million 'a': fifteen whole pieces and a part",
       std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::WriteFile(dir.path() / "image.hex", c.bytes);
    const auto digest = DigestFile((dir.path() / "image.hex").string());
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->sha256, c.sha256);
    EXPECT_EQ(digest->size, c.bytes.size());
  }
}

TEST(DigestFile, AgreesWithOpensslAroundThePieceBoundaries) {
  const auto openssl = test::FindProgram("openssl");
  ASSERT_TRUE(openssl) << "openssl not found (scripts/setup installs it)";
  for (const std::size_t size : {kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 17}) {
    SCOPED_TRACE(size);
    test::TempDir dir;
    const std::string path = (dir.path() / "firmware.hex").string();
    test::WriteFile(path, Pattern(size));
    const auto digest = DigestFile(path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size, size);
    // "SHA2-256(path)= <hex>" or "SHA256(path)= <hex>", depending on the openssl version.
    const test::ProgramRun run = test::RunProgram(*openssl, {"dgst", "-sha256", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto equals = run.out.rfind("= ");
    ASSERT_NE(equals, std::string::npos) << run.out;
    EXPECT_EQ(digest->sha256, run.out.substr(equals + 2, 64));
  }
}

TEST(DigestFile, NothingForAFileThatCannotBeRead) {
  test::TempDir dir;
  EXPECT_FALSE(DigestFile((dir.path() / "missing.hex").string()));
  EXPECT_FALSE(DigestFile(dir.path().string()));  // a folder opens, but does not read
}

}  // namespace
}  // namespace pelmo::platform
