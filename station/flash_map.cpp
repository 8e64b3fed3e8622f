/*
 * Checks whether an image may go into main flash and builds the picture of what flash should hold
 * afterwards. ImageProblem works on parsed hex content and a caller-held list of used pages, while
 * FlashMap keeps two parallel arrays, expected byte and owning image, indexed by address minus
 * kMainFlashBegin. Add fills both arrays, Runs finds the written stretches, and Expected and Owner
 * answer for single addresses within them.
 */
#include "station/flash_map.h"

#include <algorithm>
#include <set>

#include "platform/trace.h"

namespace pelmo::station {

FlashMap::FlashMap() = default;

void FlashMap::Add(int image, const std::vector<text::HexChunk>& chunks) {
  // The map of the whole main flash is made when the first image comes: a burn that stops
  // before its images are flashed (a lane whose probe is missing) holds none of it.
  if (m_owner.empty()) {
    m_bytes.assign(kMainFlashEnd - kMainFlashBegin, 0xFF);
    // Owner -1 marks a byte no image wrote; 0xFF alone could not, since an image may hold 0xFF as
    // data.
    m_owner.assign(kMainFlashEnd - kMainFlashBegin, -1);
  }
  for (const auto& chunk : chunks) {
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
      // Summed in 64 bits, so a chunk near the top of the 32-bit range cannot wrap round into main
      // flash.
      const std::uint64_t address = std::uint64_t{chunk.address} + i;
      if (address < kMainFlashBegin || address >= kMainFlashEnd) continue;
      const auto at = static_cast<std::size_t>(address - kMainFlashBegin);
      m_bytes[at] = chunk.bytes[i];
      m_owner[at] = static_cast<std::int8_t>(image);
    }
  }
}

// Only written or unwritten counts, not which image wrote: owners -1, 0, 0, 1, -1 give one run at
// offset 1 with length 3.
std::vector<FlashMap::Run> FlashMap::Runs() const {
  std::vector<Run> runs;
  for (std::size_t at = 0; at < m_owner.size();) {
    if (m_owner[at] < 0) {
      ++at;
      continue;
    }
    const std::size_t begin = at;
    while (at < m_owner.size() && m_owner[at] >= 0) ++at;
    runs.push_back({kMainFlashBegin + static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(at - begin)});
  }
  return runs;
}

// There is no range check once the map exists, so the address must lie in main flash, as those
// from Runs do.
std::uint8_t FlashMap::Expected(std::uint32_t address) const {
  return m_bytes.empty() ? std::uint8_t{0xFF} : m_bytes[address - kMainFlashBegin];
}

int FlashMap::Owner(std::uint32_t address) const {
  if (m_owner.empty() || address < kMainFlashBegin || address >= kMainFlashEnd) return -1;
  return m_owner[address - kMainFlashBegin];
}

std::optional<std::string> ImageProblem(const text::HexContent& content, const std::string& name,
                                        std::vector<PageUse>& pagesTaken) {
  if (content.error.kind != text::HexErrorKind::kNone) return text::DescribeHexError(content.error);
  std::set<std::uint32_t> pages;
  for (const auto& chunk : content.chunks) {
    // An empty chunk would make the "- 1" below yield an address before its start.
    if (chunk.bytes.empty()) continue;
    const std::uint64_t first = chunk.address;
    const std::uint64_t last = first + chunk.bytes.size() - 1;
    if (first < kMainFlashBegin || last >= kMainFlashEnd) {
      // Names the first stray address: 32 bytes at 0x0015FFF0 are reported at 0x00160000, not at
      // the chunk's start.
      const std::uint64_t outside = first < kMainFlashBegin ? first : std::max<std::uint64_t>(first, kMainFlashEnd);
      return platform::TraceFormat("holds data at 0x%08X outside main flash (line %zu)",
                                   static_cast<unsigned>(outside), chunk.line);
    }
    // A chunk may straddle pages: 4 bytes at 0x00100FFE take pages 0x00100800 and 0x00101000.
    for (std::uint64_t page = first / kFlashPageSize; page <= last / kFlashPageSize; ++page) {
      pages.insert(static_cast<std::uint32_t>(page * kFlashPageSize));
    }
  }
  if (pages.empty()) return std::string("holds no data");
  // The loader erases whole pages: a later image sharing a page would wipe the earlier one's data.
  for (const PageUse& taken : pagesTaken) {
    if (pages.count(taken.page) != 0) {
      return platform::TraceFormat("shares flash page 0x%08X with ", taken.page) + taken.image;
    }
  }
  // Pages are claimed only after all checks pass, so a rejected image leaves the list unchanged.
  for (const std::uint32_t page : pages) pagesTaken.push_back({page, name});
  return std::nullopt;
}

}  // namespace pelmo::station
