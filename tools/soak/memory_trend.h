#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace pelmo::soak {

/// A memory figure (resident, or heap in use) after a unit.
struct MemorySample {
  int unit = 0;
  long kib = 0;
};

/// One memory figure over a run, sampled every few units into room taken at the start, so
/// that the samples themselves do not grow the memory they measure.
class MemoryTrend {
 public:
  /// Room for about `samples` samples over `units` units.
  MemoryTrend(int units, std::size_t samples);

  /// True when the sample after `unit` is due.
  [[nodiscard]] bool Due(int unit) const { return unit % m_every == 0; }
  /// Keeps a sample (dropped when the room is full).
  void Add(int unit, long kib);

  /// Growth in bytes per unit from `fromUnit` on: the least-squares slope of the samples.
  /// Nothing with fewer than three samples there.
  [[nodiscard]] std::optional<double> SlopeBytesPerUnit(int fromUnit) const;
  /// The first sample at or after `unit`; nothing when there is none.
  [[nodiscard]] std::optional<MemorySample> At(int unit) const;

 private:
  int m_every = 1;
  std::vector<MemorySample> m_samples;
  std::size_t m_count = 0;
};

}  // namespace pelmo::soak
