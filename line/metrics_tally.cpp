#include "line/metrics_tally.h"

#include <algorithm>
#include <tuple>

namespace pelmo::line {
namespace {

template <typename Row, typename Key>
void Merge(std::vector<Row>& into, const std::vector<Row>& add, Key key) {
  for (const auto& row : add) {
    auto it = std::find_if(into.begin(), into.end(), [&](const Row& r) { return key(r) == key(row); });
    if (it == into.end()) into.push_back(row);
    else it->count += row.count;
  }
}

}  // namespace

std::string MetricsTally::Update(Queries& queries) {
  std::lock_guard lock(m_mutex);
  // The first call notes how far the record goes, then counts up to there at once: a scrape
  // never answers with the empty counters of a tally that has not begun.
  for (int pass = m_begun ? 1 : 2; pass > 0; --pass) {
    if (auto error = Pass(queries); !error.empty()) return error;
    m_begun = true;
  }
  return {};
}

std::string MetricsTally::Pass(Queries& queries) {
  auto bounds = queries.SettlingBounds(m_settledUpTo);
  if (!bounds.ok()) return bounds.error;
  std::int64_t upTo = m_seenUpTo;
  if (bounds.value.firstOpenId) upTo = std::min(upTo, *bounds.value.firstOpenId - 1);
  m_seenUpTo = bounds.value.highestId;
  if (upTo <= m_settledUpTo) return {};

  auto added = queries.SettledBetween(m_settledUpTo, upTo);
  if (!added.ok()) return added.error;
  Merge(m_data.units, added.value.units, [](const MetricsData::Units& u) { return std::tie(u.station, u.lane, u.model, u.outcome); });
  Merge(m_data.attempts, added.value.attempts,
        [](const MetricsData::Attempts& a) { return std::tie(a.station, a.lane, a.image, a.result); });
  for (const auto& c : added.value.cycles) {
    auto it = std::find_if(m_data.cycles.begin(), m_data.cycles.end(), [&](const auto& x) { return x.station == c.station; });
    if (it == m_data.cycles.end()) {
      m_data.cycles.push_back(c);
      continue;
    }
    it->count += c.count;
    it->sum += c.sum;
    for (std::size_t i = 0; i < it->buckets.size() && i < c.buckets.size(); ++i) it->buckets[i] += c.buckets[i];
  }
  m_settledUpTo = upTo;
  return {};
}

MetricsData MetricsTally::Counters() const {
  std::lock_guard lock(m_mutex);
  MetricsData copy = m_data;
  const auto byLabels = [](const auto& a, const auto& b) { return std::tie(a.station, a.lane) < std::tie(b.station, b.lane); };
  std::stable_sort(copy.units.begin(), copy.units.end(), byLabels);
  std::stable_sort(copy.attempts.begin(), copy.attempts.end(), byLabels);
  std::sort(copy.cycles.begin(), copy.cycles.end(), [](const auto& a, const auto& b) { return a.station < b.station; });
  return copy;
}

}  // namespace pelmo::line
