#pragma once

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/support/leftovers.h"

namespace pelmo::test {

/// A fresh folder below the system's temporary folder, removed with everything in it, also when
/// the test program is killed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pelmo-test") {
    std::random_device rd;
    for (;;) {
      m_path = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(m_path)) break;
    }
    RemoveFolderIfKilled(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    ForgetFolder(m_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  /// The folder as the station names folders: with a trailing "/".
  [[nodiscard]] std::string dir() const { return m_path.string() + "/"; }

 private:
  std::filesystem::path m_path;
};

/// Writes a file in binary mode (exact bytes, line ends included).
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// Reads a whole file in binary mode; empty when it cannot be read. A read that fails midway
/// (a /proc file of a process that has just ended gives ESRCH) gives what was read before, and
/// never an exception: libstdc++'s stream buffer throws from such a read even with no
/// exceptions asked for.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::string bytes;
  try {
    std::ifstream in(path, std::ios::binary);
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) bytes += *it;
  } catch (const std::exception&) {
  }
  return bytes;
}

}  // namespace pelmo::test
