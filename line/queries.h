#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "record/record.h"

namespace pelmo::line {

/// Burns by outcome text ("verified", "flash-failed" ...).
using OutcomeCounts = std::map<std::string, long>;

/// Which burns an answer counts. Unset fields do not filter.
struct Scope {
  std::optional<std::string> since;    ///< local date "YYYY-MM-DD": burns started on it or later
  std::optional<std::string> until;    ///< local date: burns started before it
  std::optional<std::string> station;
};

/// First-pass yield, defined once for every page: units verified at their first press / units
/// pressed. A unit is a chip at its first ended press in the scope; an ID failure whose chip was
/// never read is a unit of its own that did not pass.
struct Yield {
  long units = 0;
  long firstPass = 0;
  [[nodiscard]] std::optional<double> rate() const {
    return units ? std::optional(static_cast<double>(firstPass) / static_cast<double>(units)) : std::nullopt;
  }
};

/// One station and lane as the line page shows it.
struct Tile {
  std::string station;
  int lane = 1;
  std::string name;          ///< the station's own name from its heartbeat; "" when it never beat
  std::string laneName;      ///< the lane's name from its heartbeat; "" when none
  std::string beatAt;        ///< the station's last heartbeat; "" when none
  std::string lastEnded;     ///< ended_at of the last burn; "" while it runs
  std::optional<std::string> probe;
  std::string lastOutcome;   ///< "in-progress" while the lane burns
  int lastSerial = 0;
  std::string lastChip;
  std::string lastTime;      ///< started_at of the last burn
  OutcomeCounts today;
  Yield todayYield;
};

/// The line in a few numbers, as the strip on top of the line page shows it.
struct LineStrip {
  long unitsToday = 0;       ///< units verified today
  long unitsLastHour = 0;    ///< units verified in the last hour
  Yield yieldToday;
};

struct StationSummary {
  std::string station;
  OutcomeCounts outcomes;
  Yield yield;
};

struct Summary {
  OutcomeCounts outcomes;
  Yield yield;
  std::vector<StationSummary> stations;
};

/// Units of one local hour (0-23) by outcome.
struct HourCounts {
  int hour = 0;
  OutcomeCounts outcomes;
};

/// First-pass yield of one model, station and shift.
struct YieldRow {
  std::string model;
  std::string station;
  int shift = 0;             ///< index into the shift boundaries
  Yield yield;
};

/// A failure cause: where a burn stopped and with what code.
struct FailureCause {
  std::string step;
  std::string code;
  std::string errorLine;     ///< the loader's own error line of the burns' last run that had one; "" when none
  std::string reason;        ///< one of its reasons, as an example
  long count = 0;
};

/// Failed burns of one station and lane by outcome.
struct LaneFailures {
  std::string station;
  int lane = 1;
  long burns = 0;
  OutcomeCounts failed;
};

/// Serials of a range: carried by a unit, bound to a chip, held by a station, skipped, and the
/// gaps between.
struct SerialReport {
  int from = 0;
  int to = 0;
  long used = 0;             ///< a unit carries it (its ID image passed the loader)
  long bound = 0;            ///< bound to a chip: carried, or its encoded ID issued to the chip
  long reserved = 0;         ///< held by a station, no chip bound to it yet
  long skipped = 0;          ///< issued to a unit that failed, and no unit carries it
  std::vector<std::pair<int, int>> gaps;  ///< first and last serial of each run nobody has
};

/// What /metrics says, read in one go.
struct MetricsData {
  struct Units { std::string station; int lane; std::string model; std::string outcome; long count; };
  struct Attempts { std::string station; int lane; std::string image; std::string result; long count; };
  struct Cycles { std::string station; std::vector<long> buckets; long count = 0; double sum = 0; };
  struct Newest { std::string station; std::string time; };
  std::vector<Units> units;
  std::vector<Attempts> attempts;
  std::vector<Cycles> cycles;            ///< buckets cumulative, over kCycleBuckets
  std::vector<Newest> newest;
  long serialsRemaining = 0;
  long serialsReserved = 0;              ///< held by a station, no chip bound to them yet
};

/// Burns a tally step reads: ids in (afterId, upToId], or, when `ids` is not empty, those ids.
struct IdSet {
  std::int64_t afterId = 0;
  std::int64_t upToId = 0;
  std::vector<std::int64_t> ids;
};

/// Burns of one local date, station, lane and outcome.
struct DayOutcome {
  std::string day;
  std::string station;
  int lane = 1;
  std::string outcome;
  auto operator<=>(const DayOutcome&) const = default;
};

/// What the tally takes from a set of burns: the metrics' counts, and the outcomes and
/// first-pass yield by local date of those that ended, and the ids of those still in progress.
struct Settled {
  MetricsData counts;                                         ///< units, attempts, cycles
  std::map<DayOutcome, long> outcomes;
  std::map<std::pair<std::string, std::string>, Yield> days;  ///< (date, station) -> yield
  std::vector<std::int64_t> open;
};

/// What the tally already holds of a scope: every ended burn with an id up to `upTo` that is not
/// in `open`. Answers over many days read the rest from the record.
struct SettledDays {
  std::int64_t upTo = 0;
  std::vector<std::int64_t> open;
  std::map<std::string, Yield> yieldByStation;
  std::map<std::tuple<std::string, int, std::string>, long> outcomes;  ///< (station, lane, outcome)
};

/// Upper bounds (seconds) of the cycle-time histogram's buckets.
inline constexpr double kCycleBuckets[] = {5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 300};

/// The dashboard's questions to the record. Each is one or a few aggregate statements over the
/// record's own statements; the SQL that differs between SQLite and PostgreSQL is the record's
/// DialectSql.
class Queries {
 public:
  /// A statement's parameters by name (":name" in its SQL), text or number.
  using Params = std::vector<std::pair<std::string, std::variant<std::string, std::int64_t>>>;

  /// Over a record opened for reading (record::OpenDatabase).
  explicit Queries(record::Record& record) : m_record(record) {}

  [[nodiscard]] record::Result<std::vector<Tile>> Tiles(const std::string& today, const std::string& activeSince);
  /// The strip: `today` a local date, `hourAgo` the record time an hour ago, `hoursAgo` one
  /// earlier than any burn that ended since `hourAgo` can have started.
  [[nodiscard]] record::Result<LineStrip> Strip(const std::string& today, const std::string& hourAgo, const std::string& hoursAgo);
  /// Outcomes of the scope; its first-pass yield from `settled` and the burns it does not hold.
  [[nodiscard]] record::Result<Summary> Summarize(const Scope& scope, const SettledDays& settled = {});
  [[nodiscard]] record::Result<std::vector<HourCounts>> Hours(const std::string& day, const std::optional<std::string>& station);
  /// `shiftStarts`: the hours shifts begin, ascending (08, 16, 24 -> 0-8 is the last shift of the day before).
  [[nodiscard]] record::Result<std::vector<YieldRow>> Yields(const Scope& scope, const std::vector<int>& shiftStarts);
  [[nodiscard]] record::Result<std::vector<FailureCause>> Causes(const Scope& scope);
  /// Outcomes by station and lane of the scope, from `settled` and the burns it does not hold.
  [[nodiscard]] record::Result<std::vector<LaneFailures>> FailuresByLane(const Scope& scope, const SettledDays& settled = {});
  [[nodiscard]] record::Result<SerialReport> Serials(std::optional<int> from, std::optional<int> to);
  /// What the tally takes from the burns of `set` (see Settled).
  [[nodiscard]] record::Result<Settled> SettledAmong(const IdSet& set);
  /// The lowest id a burn started on the local date `since` or later can have (nothing when no
  /// burn started near or after it): a bound for pages ordered by id.
  [[nodiscard]] record::Result<std::optional<std::int64_t>> LowestIdSince(const std::string& since);
  /// The highest burn id of the record (0 when it has none).
  [[nodiscard]] record::Result<std::int64_t> HighestId();
  /// When each station's newest burn started.
  [[nodiscard]] record::Result<std::vector<MetricsData::Newest>> NewestPerStation();
  /// Serials of the station's range above the highest one bound to a chip or reserved.
  [[nodiscard]] record::Result<long> SerialsRemaining();
  /// Serials held by a station that no chip is bound to yet.
  [[nodiscard]] record::Result<long> SerialsReserved();
  [[nodiscard]] record::Result<std::vector<std::string>> Stations();

 private:
  /// Runs `sql` with `params` and hands each row to `each`; "" or the error, naming the record.
  template <typename Each>
  std::string Rows(const std::string& sql, const Params& params, Each each);
  std::string Where(const Scope& scope, Params& params) const;
  /// Where, and only the burns `settled` does not hold.
  std::string WhereNotHeld(const Scope& scope, const SettledDays& settled, Params& params) const;
  record::Result<Yield> YieldOf(const Scope& scope);
  record::Record& m_record;
};

}  // namespace pelmo::line
