/*
 * Turns parsed HEX data into whole flash pages and writes them to a device. PlanFlash works in
 * memory only, so data outside main flash is refused before the device is touched; ProgramFlash
 * then writes the pages in ascending address order. It does not look at the plan's error, so
 * callers check that first.
 */
#include "sim/flash_programmer.h"

#include <cstdio>

namespace pelmo::sim {

FlashPlan PlanFlash(const std::vector<text::HexChunk>& chunks) {
  FlashPlan plan;
  std::vector<bool> written(kFlashSize, false);
  for (const text::HexChunk& chunk : chunks) {
    if (chunk.bytes.empty()) continue;
    if (!InMainFlash(chunk.address, chunk.bytes.size())) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "address outside flash in line %zu: 0x%08X-0x%08X is not inside main flash "
                    "0x%08X-0x%08X",
                    chunk.line, chunk.address,
                    static_cast<unsigned>(chunk.address + chunk.bytes.size() - 1), kFlashStart,
                    kFlashStart + kFlashSize - 1);
      return {{}, 0, text};
    }
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
      const std::uint32_t index = chunk.address - kFlashStart + static_cast<std::uint32_t>(i);
      // Rounds down to the page start: index kPageSize + 5 falls in the second page, at offset 5.
      const std::uint32_t pageAddress = kFlashStart + index / kPageSize * kPageSize;
      auto [page, added] = plan.pages.try_emplace(pageAddress);
      if (added) page->second.assign(kPageSize, kErased);
      page->second[index % kPageSize] = chunk.bytes[i];
      // Overlapping data counts once, and the later chunk's byte wins.
      if (!written[index]) {
        written[index] = true;
        ++plan.bytes;
      }
    }
  }
  return plan;
}

DeviceError ProgramFlash(const std::string& target, const FlashPlan& plan,
                         const std::function<void()>& afterPage) {
  for (const auto& [address, content] : plan.pages) {
    // Pages written before a failure stay written.
    if (const DeviceError error = WriteMemory(target, address, content); error != DeviceError::kNone) {
      return error;
    }
    if (afterPage) afterPage();
  }
  return DeviceError::kNone;
}

}  // namespace pelmo::sim
