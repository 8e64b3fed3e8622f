#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/intel_hex.h"

namespace pelmo::station {

/// Main flash of the Q58's chip: where images may put data, in pages the loader erases whole.
inline constexpr std::uint32_t kMainFlashBegin = 0x00100000;
inline constexpr std::uint32_t kMainFlashEnd = 0x00160000;  ///< one past the last byte
inline constexpr std::uint32_t kFlashPageSize = 2048;

/// What a burn's images put into main flash, image by image, later images winning where two
/// overlap: what the read-back must find. Holds a byte and an owner for each byte of main flash
/// (768 KiB) from its first image on, nothing before.
class FlashMap {
 public:
  /// A stretch of consecutive flashed bytes.
  struct Run {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
  };

  FlashMap();

  /// Adds an image's data (every chunk inside main flash) as image number `image`.
  void Add(int image, const std::vector<text::HexChunk>& chunks);
  /// The stretches of flashed bytes, in address order.
  [[nodiscard]] std::vector<Run> Runs() const;
  /// The byte expected at `address` (inside a run).
  [[nodiscard]] std::uint8_t Expected(std::uint32_t address) const;
  /// The image that wrote `address` last, -1 when none did.
  [[nodiscard]] int Owner(std::uint32_t address) const;

 private:
  std::vector<std::uint8_t> m_bytes;
  std::vector<std::int8_t> m_owner;
};

/// Why an image may not be flashed in a burn; nothing when it may.
/// `pagesTaken` holds the pages of the images before it, with their names, and grows by this one's.
struct PageUse {
  std::uint32_t page = 0;
  std::string image;
};
[[nodiscard]] std::optional<std::string> ImageProblem(const text::HexContent& content, const std::string& name,
                                                      std::vector<PageUse>& pagesTaken);

}  // namespace pelmo::station
