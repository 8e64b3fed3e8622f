#pragma once

#include <cstdint>
#include <mutex>

#include "line/queries.h"

namespace pelmo::line {

/// The metrics' counters over a record that only grows: a burn that has ended never changes, so
/// its counts are added once and kept. Each Update reads only the burns that ended since the
/// last one. A burn joins the tally once every burn before it has ended and its id was already
/// seen by the previous Update, so that a row a concurrent transaction commits late (PostgreSQL
/// hands out ids before commit) is never skipped.
class MetricsTally {
 public:
  /// Adds what ended since the last call; "" or the reason.
  [[nodiscard]] std::string Update(Queries& queries);
  /// The counters so far (newest times and serials are not part of the tally).
  [[nodiscard]] MetricsData Counters() const;

 private:
  std::string Pass(Queries& queries);
  mutable std::mutex m_mutex;
  bool m_begun = false;             ///< the first Update has noted how far the record went
  MetricsData m_data;
  std::int64_t m_settledUpTo = 0;   ///< every burn with an id up to this one is counted
  std::int64_t m_seenUpTo = 0;      ///< the highest id the last Update saw
};

}  // namespace pelmo::line
