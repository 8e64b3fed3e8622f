/*
 * Fits a least-squares line through samples held in a vector sized once, of which only the first
 * m_count entries are real.
 */
#include "tools/soak/memory_trend.h"

#include <algorithm>

namespace pelmo::soak {

// 10,000 units and 500 samples make every 20th unit due, with room for 502; for 300 units, 300 /
// 500 = 0 is raised to 1.
MemoryTrend::MemoryTrend(int units, std::size_t samples)
    : m_every(std::max(1, units / static_cast<int>(std::max<std::size_t>(samples, 1)))),
      m_samples(static_cast<std::size_t>(units / m_every) + 2) {}

void MemoryTrend::Add(int unit, long kib) {
  if (m_count < m_samples.size()) m_samples[m_count++] = {unit, kib};
}

std::optional<double> MemoryTrend::SlopeBytesPerUnit(int fromUnit) const {
  double n = 0, sumX = 0, sumY = 0;
  for (std::size_t i = 0; i < m_count; ++i) {
    if (m_samples[i].unit < fromUnit) continue;
    n += 1;
    sumX += m_samples[i].unit;
    sumY += static_cast<double>(m_samples[i].kib) * 1024.0;
  }
  if (n < 3) return std::nullopt;
  const double meanX = sumX / n, meanY = sumY / n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < m_count; ++i) {
    if (m_samples[i].unit < fromUnit) continue;
    const double dx = m_samples[i].unit - meanX;
    sxx += dx * dx;
    sxy += dx * (static_cast<double>(m_samples[i].kib) * 1024.0 - meanY);
  }
  // Samples that all share one unit have no spread and would divide by zero.
  if (sxx <= 0) return std::nullopt;
  return sxy / sxx;
}

// Relies on samples added in rising unit order.
std::optional<MemorySample> MemoryTrend::At(int unit) const {
  for (std::size_t i = 0; i < m_count; ++i) {
    if (m_samples[i].unit >= unit) return m_samples[i];
  }
  return std::nullopt;
}

}  // namespace pelmo::soak
