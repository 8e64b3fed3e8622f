#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/run_program.h"

namespace pelmo::test {

/// Reads an Intel-HEX file with Debian's srecord tools, not with the station's own code, so that
/// a format or checksum fault of the station cannot hide behind its own reader. Gives the full
/// 32-bit address -> byte map, or nothing when srec_cat rejects the file or warns about it (a
/// warning such as "ignoring garbage lines" or "no end-of-file record" is a fault of the writer
/// too); `why` then receives srec_cat's complaint.
inline std::optional<std::map<std::uint32_t, std::uint8_t>> ReadHexIndependently(
    const std::filesystem::path& file, std::string* why = nullptr) {
  const auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  const auto srecCat = FindProgram("srec_cat");
  if (!srecCat) return fail("srec_cat not found (scripts/setup installs srecord)");

  // VMem with 8-bit words: "@ADDRESS" sets the address, every further word is one byte.
  const auto run = RunProgram(*srecCat, {file.string(), "-Intel", "-Output", "-", "-VMem", "8"});
  if (run.exitCode != 0 || !run.err.empty()) return fail(run.err.empty() ? "srec_cat failed" : run.err);

  std::map<std::uint32_t, std::uint8_t> bytes;
  std::istringstream words(run.out);
  std::string word;
  std::uint32_t address = 0;
  bool inComment = false;
  while (words >> word) {
    if (inComment || word.starts_with("/*")) {
      inComment = !word.ends_with("*/");
      continue;
    }
    if (word.starts_with("@")) {
      address = static_cast<std::uint32_t>(std::stoul(word.substr(1), nullptr, 16));
    } else {
      bytes[address++] = static_cast<std::uint8_t>(std::stoul(word, nullptr, 16));
    }
  }
  return bytes;
}

}  // namespace pelmo::test
