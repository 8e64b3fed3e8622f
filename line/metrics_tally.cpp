/*
 * Keeps running totals of ended burns by adding batches read from the record. Both public updates
 * take m_updating and share UpdateLocked, whose passes query without m_mutex and take it only to
 * merge a batch through Add. Counters and Days take m_mutex alone, so a reader may wait for a
 * merge but not for a query.
 */
#include "line/metrics_tally.h"

#include <algorithm>
#include <tuple>

namespace pelmo::line {
namespace {

// Adds counts where the keys are equal and appends a row whose key is new: 3 and 2 under one key
// become 5. The keys are tuples of references, so the rows must stay in place while they are
// compared.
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
  std::lock_guard lock(m_updating);
  return UpdateLocked(queries);
}

std::string MetricsTally::UpdateUnlessBusy(Queries& queries) {
  std::unique_lock lock(m_updating, std::try_to_lock);
  return lock.owns_lock() ? UpdateLocked(queries) : std::string();
}

std::string MetricsTally::UpdateLocked(Queries& queries) {
  // The first call notes how far the record goes, then counts up to there at once: a scrape
  // never answers with the empty counters of a tally that has not begun.
  for (int pass = m_begun ? 1 : 2; pass > 0; --pass) {
    // On a fresh tally with highest id 100, the first pass only notes 100 and the second counts up
    // to it.
    if (auto error = Pass(queries); !error.empty()) return error;
    // Set after each pass, so if the second one fails the next call needs only one.
    m_begun = true;
  }
  m_ready = true;
  return {};
}

// Only the thread holding m_updating writes the tally, so it reads it without m_mutex; each
// change is made under m_mutex together with the marks of how far the tally goes.
std::string MetricsTally::Pass(Queries& queries) {
  auto highest = queries.HighestId();
  if (!highest.ok()) return highest.error;
  // The mark of the previous pass, not the id just read: if that was 100 and the highest is now
  // 120, this pass stops at 100.
  const std::int64_t upTo = m_seenUpTo;

  if (!m_open.empty()) {
    // An empty id range: only the burns listed as open are asked for.
    auto ended = queries.SettledAmong({0, 0, m_open});
    if (!ended.ok()) return ended.error;
    std::lock_guard lock(m_mutex);
    Add(ended.value);
    // Replaced in the same lock as the counts, so a failure further down cannot make a retry count
    // these burns twice.
    m_open = ended.value.open;
  }
  if (upTo > m_settledUpTo) {
    auto added = queries.SettledAmong({m_settledUpTo, upTo, {}});
    if (!added.ok()) return added.error;
    std::lock_guard lock(m_mutex);
    Add(added.value);
    // Appended, because the list still holds older open burns.
    m_open.insert(m_open.end(), added.value.open.begin(), added.value.open.end());
    m_settledUpTo = upTo;
  }
  m_seenUpTo = highest.value;
  return {};
}

void MetricsTally::Add(const Settled& settled) {
  const MetricsData& added = settled.counts;
  Merge(m_data.units, added.units, [](const MetricsData::Units& u) { return std::tie(u.station, u.lane, u.model, u.outcome); });
  Merge(m_data.attempts, added.attempts,
        [](const MetricsData::Attempts& a) { return std::tie(a.station, a.lane, a.image, a.result); });
  for (const auto& c : added.cycles) {
    auto it = std::find_if(m_data.cycles.begin(), m_data.cycles.end(), [&](const auto& x) { return x.station == c.station; });
    if (it == m_data.cycles.end()) {
      m_data.cycles.push_back(c);
      continue;
    }
    it->count += c.count;
    it->sum += c.sum;
    for (std::size_t i = 0; i < it->buckets.size() && i < c.buckets.size(); ++i) it->buckets[i] += c.buckets[i];
  }
  for (const auto& [key, n] : settled.outcomes) m_outcomes[key] += n;
  for (const auto& [key, y] : settled.days) {
    Yield& day = m_days[key];
    day.units += y.units;
    day.firstPass += y.firstPass;
  }
}

MetricsData MetricsTally::Counters() const {
  std::lock_guard lock(m_mutex);
  MetricsData copy = m_data;
  // Rows that differ only in model, outcome, image or result keep the order in which they joined
  // the tally.
  const auto byLabels = [](const auto& a, const auto& b) { return std::tie(a.station, a.lane) < std::tie(b.station, b.lane); };
  std::stable_sort(copy.units.begin(), copy.units.end(), byLabels);
  std::stable_sort(copy.attempts.begin(), copy.attempts.end(), byLabels);
  std::sort(copy.cycles.begin(), copy.cycles.end(), [](const auto& a, const auto& b) { return a.station < b.station; });
  return copy;
}

SettledDays MetricsTally::Days(const std::string& since, const std::string& until, const std::string& station) const {
  std::lock_guard lock(m_mutex);
  // The marks are copied under the same lock as the sums, so they tell exactly which burns the
  // sums cover.
  SettledDays out{m_settledUpTo, m_open, {}, {}};
  const auto inScope = [&](const std::string& day, const std::string& name) {
    return day >= since && (until.empty() || day < until) && (station.empty() || name == station);
  };
  // An empty station sorts before the others, so this is the first entry of the day `since`. Dates
  // are compared as text and must sort in date order.
  for (auto it = m_days.lower_bound({since, std::string()}); it != m_days.end(); ++it) {
    if (!until.empty() && it->first.first >= until) break;
    if (!inScope(it->first.first, it->first.second)) continue;
    Yield& y = out.yieldByStation[it->first.second];
    y.units += it->second.units;
    y.firstPass += it->second.firstPass;
  }
  for (auto it = m_outcomes.lower_bound({since, "", 0, ""}); it != m_outcomes.end(); ++it) {
    if (!until.empty() && it->first.day >= until) break;
    if (inScope(it->first.day, it->first.station)) out.outcomes[{it->first.station, it->first.lane, it->first.outcome}] += it->second;
  }
  return out;
}

}  // namespace pelmo::line
