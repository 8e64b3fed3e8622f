#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "text/intel_hex.h"

namespace pelmo::sim {

/// What programming a HEX file's data into main flash takes: the pages to erase and write.
struct FlashPlan {
  /// Address of each touched page -> its whole new content (0xFF where the file has no data).
  std::map<std::uint32_t, std::vector<std::uint8_t>> pages;
  std::uint32_t bytes = 0;  ///< Distinct addresses that receive data.
  std::string error;        ///< Why the data cannot be programmed; empty when it can.
};

/// Lays the chunks into erased pages; refuses data outside main flash, naming its line.
[[nodiscard]] FlashPlan PlanFlash(const std::vector<text::HexChunk>& chunks);

/// Erases and writes each planned page under one exclusive lock per page, so that a reader
/// never sees a page half done; `afterPage` runs after each page (the loader paces with it).
[[nodiscard]] DeviceError ProgramFlash(const std::string& target, const FlashPlan& plan,
                                       const std::function<void()>& afterPage = {});

}  // namespace pelmo::sim
