#pragma once

// What every target needs: the input as text, and a check that stops the run loudly, so that
// libFuzzer keeps the input that broke an invariant like one that crashed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pelmo::fuzz {

/// The fuzz input as text, bytes as they are.
[[nodiscard]] inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Aborts with the broken invariant named, so the input is saved as a crash.
inline void Require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

/// True for an upper-case hexadecimal digit.
[[nodiscard]] inline bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

/// Value of a hexadecimal digit of either case, -1 for anything else.
[[nodiscard]] inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace pelmo::fuzz
