#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "line/queries.h"

namespace pelmo::line {

/// The counters of a record that only grows: a burn that has ended never changes, so its counts
/// are added once and kept: the metrics' counts, and the outcomes and first-pass yield by day
/// that answers over many days read instead of the record. Each Update reads only the burns
/// new since the last one and those that were still in progress then. A new burn joins the tally
/// once its id was already seen by the previous Update, so that a row a concurrent transaction
/// commits late (PostgreSQL hands out ids before commit) is never skipped; a burn left in
/// progress (its station gone) holds back nothing but itself.
class MetricsTally {
 public:
  /// Adds what ended since the last call; "" or the reason. Waits while another Update runs.
  [[nodiscard]] std::string Update(Queries& queries);
  /// Update, unless one runs now (then nothing): for answers that must not wait for a first tally.
  [[nodiscard]] std::string UpdateUnlessBusy(Queries& queries);
  /// True once an Update has counted the whole record as it was at the start; until then the
  /// counters hold only part of it.
  [[nodiscard]] bool Ready() const { return m_ready; }
  /// The counters so far (newest times and serials are not part of the tally).
  [[nodiscard]] MetricsData Counters() const;
  /// What the tally holds of the local dates [since, until) ("" for no bound) and of `station`
  /// (all when empty).
  [[nodiscard]] SettledDays Days(const std::string& since, const std::string& until, const std::string& station) const;

 private:
  std::string UpdateLocked(Queries& queries);
  std::string Pass(Queries& queries);
  void Add(const Settled& settled);

  std::mutex m_updating;            ///< one Update at a time
  mutable std::mutex m_mutex;       ///< what follows, for readers while an Update runs
  MetricsData m_data;
  std::map<std::pair<std::string, std::string>, Yield> m_days;  ///< (date, station) -> first passes
  std::map<DayOutcome, long> m_outcomes;
  bool m_begun = false;             ///< the first Update has noted how far the record went
  std::atomic<bool> m_ready = false;  ///< the first Update has ended without an error
  std::int64_t m_settledUpTo = 0;   ///< every burn with an id up to this one is counted or open
  std::vector<std::int64_t> m_open; ///< burns up to m_settledUpTo still in progress when last read
  std::int64_t m_seenUpTo = 0;      ///< the highest id the last Update saw
};

}  // namespace pelmo::line
