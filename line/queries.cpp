// The dashboard's aggregate SQL. Times in the record are local-time text
// ("2026-12-17T10:01:02.345+01:00"), so a local date or hour is a prefix or substring of it on
// both databases and compares as text; only the cycle time needs the dialect's date arithmetic.
#include "line/queries.h"

#include <algorithm>
#include <cstdlib>

#include "record/identity.h"
#include "station/station.h"

namespace pelmo::line {
namespace {

// Everything that differs between SQLite and PostgreSQL.
struct DialectSql {
  const char* cycleSeconds;   ///< seconds from started_at to ended_at of burns b
  const char* keepApart;      ///< ends a subquery that the planner must not fold into the outer query
  const char* bytewise;       ///< after a text column: compared byte by byte, as the record compares times
};

const DialectSql& SqlFor(record::Dialect d) {
  static const DialectSql sqlite{"((julianday(b.ended_at) - julianday(b.started_at)) * 86400.0)", " LIMIT -1", ""};
  static const DialectSql postgres{"EXTRACT(EPOCH FROM (b.ended_at::timestamptz - b.started_at::timestamptz))", " OFFSET 0", " COLLATE \"C\""};
  return d == record::Dialect::Postgres ? postgres : sqlite;
}

long Long(const std::optional<std::string>& v) { return v ? std::strtol(v->c_str(), nullptr, 10) : 0; }
int Int(const std::optional<std::string>& v) { return static_cast<int>(Long(v)); }
std::string Text(const std::optional<std::string>& v) { return v.value_or(""); }

// The day after a local date "YYYY-MM-DD", as text that compares after every time of that day.
std::string DayEnd(const std::string& day) { return day + "U"; }  // 'U' sorts after 'T'

// Text that sorts after every record time.
constexpr const char* kAfterEveryTime = "9999";

// The station's binding: a serial is bound to a chip once a unit carries it or the server issued
// its encoded ID for that chip (the record's serial binding reads the same).
#define PELMO_BOUND "(serial_used = 1 OR encoded_id <> '')"

// A unit's first press (see Yield): ended, and no earlier burn of the same chip; or an ID failure
// whose chip was never read, a unit of its own.
constexpr const char* kFirstBurn =
    "b.outcome <> 'in-progress' AND ((b.chip_id = '' AND b.outcome = 'id-failed') OR "
    "(b.chip_id <> '' AND NOT EXISTS (SELECT 1 FROM burns p WHERE p.chip_id = b.chip_id AND p.id < b.id)))";

}  // namespace

std::string Queries::Where(const Scope& scope, std::vector<std::string>& params) const {
  const std::string a = "b";
  std::string sql = " WHERE 1 = 1";
  if (scope.since) {
    sql += " AND " + a + ".started_at >= ?";
    params.push_back(*scope.since);
  }
  // Always an upper bound too: with a range of both ends SQLite's planner takes the time index
  // rather than walking a whole grouping index.
  if (scope.since || scope.until) {
    sql += " AND " + a + ".started_at < ?";
    params.push_back(scope.until.value_or(kAfterEveryTime));
  }
  if (scope.station) {
    sql += " AND " + a + ".station = ?";
    params.push_back(*scope.station);
  }
  return sql;
}

std::string Queries::WhereNotHeld(const Scope& scope, const SettledDays& settled, std::vector<std::string>& params) const {
  std::string sql = Where(scope, params) + " AND (b.id > ?";
  params.push_back(std::to_string(settled.upTo));
  for (const auto id : settled.open) {
    sql += " OR b.id = ?";
    params.push_back(std::to_string(id));
  }
  return sql + ")";
}

record::Result<Yield> Queries::YieldOf(const Scope& scope) {
  std::vector<std::string> params;
  const std::string sql = "SELECT count(*), coalesce(sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END), 0) "
                          "FROM burns b" + Where(scope, params) + " AND " + kFirstBurn;
  auto rows = m_db.Run(sql, params);
  if (!rows.ok()) return {{}, rows.error};
  return {{Long(rows.value[0][0]), Long(rows.value[0][1])}, ""};
}

record::Result<std::vector<Tile>> Queries::Tiles(const std::string& today, const std::string& activeSince) {
  // Every station and lane the record knows, one step of the (station, lane, id) index each
  // rather than a walk over the days' burns; then each lane's last burn, kept when it is recent.
  auto lanes = m_db.Run(
      "WITH RECURSIVE l(station, lane) AS ("
      "SELECT f.s, (SELECT min(n.lane) FROM burns n WHERE n.station = f.s) FROM (SELECT min(station) AS s FROM burns) f "
      "UNION ALL SELECT "
      // the next lane of the same station, else the first lane of the next station
      "CASE WHEN EXISTS (SELECT 1 FROM burns n WHERE n.station = l.station AND n.lane > l.lane) THEN l.station "
      "ELSE (SELECT min(n.station) FROM burns n WHERE n.station > l.station) END, "
      "coalesce((SELECT min(n.lane) FROM burns n WHERE n.station = l.station AND n.lane > l.lane), "
      "(SELECT min(n.lane) FROM burns n WHERE n.station = (SELECT min(m.station) FROM burns m WHERE m.station > l.station))) "
      "FROM l WHERE l.station IS NOT NULL) "
      "SELECT station, lane FROM l WHERE station IS NOT NULL");
  if (!lanes.ok()) return {{}, lanes.error};
  record::Result<std::vector<Tile>> result;
  for (const auto& l : lanes.value) {
    Tile t;
    t.station = Text(l[0]);
    t.lane = Int(l[1]);
    auto last = m_db.Run("SELECT outcome, serial, chip_id, started_at, probe, ended_at FROM burns WHERE station = ? AND lane = ? "
                         "ORDER BY id DESC LIMIT 1",
                         {t.station, std::to_string(t.lane)});
    if (!last.ok()) return {{}, last.error};
    if (!last.value.empty()) {
      const auto& r = last.value[0];
      t.lastOutcome = Text(r[0]);
      t.lastSerial = Int(r[1]);
      t.lastChip = Text(r[2]);
      t.lastTime = Text(r[3]);
      t.probe = r[4];
      t.lastEnded = Text(r[5]);
    }
    if (t.lastTime < activeSince) continue;  // a lane not seen lately has no tile
    result.value.push_back(std::move(t));
  }
  auto counts = m_db.Run("SELECT station, lane, outcome, count(*) FROM burns WHERE started_at >= ? AND started_at < ? "
                         "GROUP BY station, lane, outcome",
                         {today, DayEnd(today)});
  if (!counts.ok()) return {{}, counts.error};
  auto firsts = m_db.Run(std::string("SELECT b.station, b.lane, count(*), "
                                     "sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) FROM burns b "
                                     "WHERE b.started_at >= ? AND b.started_at < ? AND ") +
                             kFirstBurn + " GROUP BY b.station, b.lane",
                         {today, DayEnd(today)});
  if (!firsts.ok()) return {{}, firsts.error};
  // Each station's name, its lanes' names and whether it still runs, from its heartbeat.
  auto beats = m_db.Run("SELECT station, name, lane_names, beat_at FROM station_heartbeats");
  if (!beats.ok()) return {{}, beats.error};
  for (auto& t : result.value) {
    for (const auto& b : beats.value) {
      if (Text(b[0]) != t.station) continue;
      t.name = Text(b[1]);
      t.beatAt = Text(b[3]);
      const std::string names = Text(b[2]);
      std::size_t from = 0;
      for (int lane = 1; lane < t.lane && from != std::string::npos; ++lane) {
        from = names.find('\t', from);
        if (from != std::string::npos) ++from;
      }
      if (from != std::string::npos) t.laneName = names.substr(from, names.find('\t', from) - from);
    }
  }
  for (auto& t : result.value) {
    const std::string lane = std::to_string(t.lane);
    for (const auto& c : counts.value) {
      if (c[0] == t.station && c[1] == lane) t.today[Text(c[2])] = Long(c[3]);
    }
    for (const auto& f : firsts.value) {
      if (f[0] == t.station && f[1] == lane) t.todayYield = {Long(f[2]), Long(f[3])};
    }
  }
  return result;
}

record::Result<LineStrip> Queries::Strip(const std::string& today, const std::string& hourAgo, const std::string& hoursAgo) {
  LineStrip strip;
  auto day = m_db.Run("SELECT count(*) FROM burns WHERE started_at >= ? AND started_at < ? AND outcome = 'verified'",
                      {today, DayEnd(today)});
  if (!day.ok()) return {{}, day.error};
  strip.unitsToday = Long(day.value[0][0]);
  auto hour = m_db.Run("SELECT count(*) FROM burns WHERE started_at >= ? AND started_at < ? AND outcome = 'verified' AND ended_at >= ?",
                       {hoursAgo, kAfterEveryTime, hourAgo});
  if (!hour.ok()) return {{}, hour.error};
  strip.unitsLastHour = Long(hour.value[0][0]);
  auto yield = YieldOf({today, std::nullopt, std::nullopt});
  if (!yield.ok()) return {{}, yield.error};
  strip.yieldToday = yield.value;
  return {strip, ""};
}

record::Result<Summary> Queries::Summarize(const Scope& scope, const SettledDays& settled) {
  // What the tally does not hold: burns above its reach or still open when it looked.
  std::vector<std::string> params;
  auto rows = m_db.Run("SELECT b.station, b.outcome, count(*) FROM burns b" + WhereNotHeld(scope, settled, params) +
                           " GROUP BY b.station, b.outcome",
                       params);
  if (!rows.ok()) return {{}, rows.error};
  params.clear();
  auto firsts = m_db.Run("SELECT b.station, count(*), sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) FROM burns b" +
                             WhereNotHeld(scope, settled, params) + " AND " + kFirstBurn + " GROUP BY b.station",
                         params);
  if (!firsts.ok()) return {{}, firsts.error};
  std::map<std::string, OutcomeCounts> outcomes;
  for (const auto& [key, n] : settled.outcomes) outcomes[std::get<0>(key)][std::get<2>(key)] += n;
  for (const auto& r : rows.value) outcomes[Text(r[0])][Text(r[1])] += Long(r[2]);
  std::map<std::string, Yield> yields = settled.yieldByStation;
  for (const auto& f : firsts.value) {
    yields[Text(f[0])].units += Long(f[1]);
    yields[Text(f[0])].firstPass += Long(f[2]);
  }
  record::Result<Summary> result;
  Summary& s = result.value;
  for (const auto& [station, counts] : outcomes) {
    StationSummary st{station, counts, yields.count(station) ? yields.at(station) : Yield{}};
    for (const auto& [outcome, n] : counts) s.outcomes[outcome] += n;
    s.stations.push_back(std::move(st));
  }
  for (const auto& [station, y] : yields) {
    s.yield.units += y.units;
    s.yield.firstPass += y.firstPass;
  }
  return result;
}

record::Result<std::vector<HourCounts>> Queries::Hours(const std::string& day, const std::optional<std::string>& station) {
  Scope scope{day, DayEnd(day), station};
  std::vector<std::string> params;
  auto rows = m_db.Run("SELECT substr(b.started_at, 12, 2), b.outcome, count(*) FROM burns b" + Where(scope, params) +
                           " GROUP BY substr(b.started_at, 12, 2), b.outcome",
                       params);
  if (!rows.ok()) return {{}, rows.error};
  record::Result<std::vector<HourCounts>> result;
  for (int h = 0; h < 24; ++h) result.value.push_back({h, {}});
  for (const auto& r : rows.value) {
    const int h = Int(r[0]);
    if (h >= 0 && h < 24) result.value[static_cast<std::size_t>(h)].outcomes[Text(r[1])] += Long(r[2]);
  }
  return result;
}

record::Result<std::vector<YieldRow>> Queries::Yields(const Scope& scope, const std::vector<int>& shiftStarts) {
  std::vector<std::string> params;
  auto rows = m_db.Run(std::string("SELECT b.model, b.station, substr(b.started_at, 12, 2), count(*), "
                                   "sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) FROM burns b") +
                           Where(scope, params) + " AND " + kFirstBurn +
                           " GROUP BY b.model, b.station, substr(b.started_at, 12, 2) ORDER BY b.model, b.station",
                       params);
  if (!rows.ok()) return {{}, rows.error};
  // A shift runs from its start hour to the next one's; hours before the first start belong to
  // the last shift (the night shift that began the day before).
  const auto shiftOf = [&](int hour) {
    int shift = static_cast<int>(shiftStarts.size()) - 1;
    for (std::size_t i = 0; i < shiftStarts.size(); ++i) {
      if (hour >= shiftStarts[i]) shift = static_cast<int>(i);
    }
    return shift;
  };
  record::Result<std::vector<YieldRow>> result;
  for (const auto& r : rows.value) {
    const int shift = shiftOf(Int(r[2]));
    auto it = std::find_if(result.value.begin(), result.value.end(), [&](const YieldRow& y) {
      return y.model == Text(r[0]) && y.station == Text(r[1]) && y.shift == shift;
    });
    if (it == result.value.end()) it = result.value.insert(result.value.end(), {Text(r[0]), Text(r[1]), shift, {}});
    it->yield.units += Long(r[3]);
    it->yield.firstPass += Long(r[4]);
  }
  std::sort(result.value.begin(), result.value.end(), [](const YieldRow& a, const YieldRow& b) {
    return std::tie(a.model, a.station, a.shift) < std::tie(b.model, b.station, b.shift);
  });
  return result;
}

record::Result<std::vector<FailureCause>> Queries::Causes(const Scope& scope) {
  std::vector<std::string> params;
  // A failed loader run says why in its own words (the error line of its log); the burn's reason
  // says only how the loader ended. Causes are told apart by that line.
  auto rows = m_db.Run("SELECT step, code, line, max(reason), count(*) FROM (SELECT b.failure_step AS step, b.failure_code AS code, "
                       "b.failure_reason AS reason, coalesce((SELECT a.error_line FROM attempts a WHERE a.burn_uuid = b.uuid "
                       "AND a.error_line <> '' ORDER BY a.attempt DESC, a.started_at DESC LIMIT 1), '') AS line FROM burns b" +
                           Where(scope, params) + " AND b.outcome NOT IN ('verified', 'in-progress')" + SqlFor(m_db.dialect()).keepApart +
                           ") c GROUP BY step, code, line ORDER BY count(*) DESC, step, code, line",
                       params);
  if (!rows.ok()) return {{}, rows.error};
  record::Result<std::vector<FailureCause>> result;
  for (const auto& r : rows.value) result.value.push_back({Text(r[0]), Text(r[1]), Text(r[2]), Text(r[3]), Long(r[4])});
  return result;
}

record::Result<std::vector<LaneFailures>> Queries::FailuresByLane(const Scope& scope, const SettledDays& settled) {
  std::vector<std::string> params;
  auto rows = m_db.Run("SELECT b.station, b.lane, b.outcome, count(*) FROM burns b" + WhereNotHeld(scope, settled, params) +
                           " GROUP BY b.station, b.lane, b.outcome",
                       params);
  if (!rows.ok()) return {{}, rows.error};
  std::map<std::tuple<std::string, int, std::string>, long> counts = settled.outcomes;
  for (const auto& r : rows.value) counts[{Text(r[0]), Int(r[1]), Text(r[2])}] += Long(r[3]);
  record::Result<std::vector<LaneFailures>> result;
  for (const auto& [key, n] : counts) {
    const auto& [station, lane, outcome] = key;
    auto& v = result.value;
    if (v.empty() || v.back().station != station || v.back().lane != lane) v.push_back({station, lane, 0, {}});
    v.back().burns += n;
    if (outcome != "verified" && outcome != "in-progress") v.back().failed[outcome] += n;
  }
  return result;
}

record::Result<SerialReport> Queries::Serials(std::optional<int> from, std::optional<int> to) {
  SerialReport report;
  if (!from || !to) {
    auto top = m_db.Run("SELECT max(serial) FROM burns WHERE serial_used = 1");
    if (!top.ok()) return {{}, top.error};
    const int highest = top.value[0][0] ? Int(top.value[0][0]) : station::Station::kSerialMin;
    report.to = to.value_or(highest);
    report.from = from.value_or(std::max(station::Station::kSerialMin, report.to - 9999));
  } else {
    report.from = *from;
    report.to = *to;
  }
  // One ordered walk of each index, a slice of the range at a time (memory stays bounded
  // whatever the range): per serial bound to a chip whether a unit carries it (the binding index
  // alone), the serials skipped (the small index of the failed burns that had an encoded ID), and
  // each reservation and whether it is used. Every serial someone has (bound or reserved) is
  // taken; the gaps lie between.
  constexpr int kSlice = 20000;
  std::optional<int> lastTaken;
  const auto take = [&](int serial) {
    if (lastTaken && serial > *lastTaken + 1) report.gaps.emplace_back(*lastTaken + 1, serial - 1);
    if (!lastTaken || serial > *lastTaken) lastTaken = serial;
  };
  for (int first = report.from; first <= report.to; first += kSlice) {
    const int last = std::min(report.to, first + kSlice - 1);
    const std::vector<std::string> range{std::to_string(first), std::to_string(last)};
    auto bound = m_db.Run("SELECT serial, max(serial_used) FROM burns WHERE " PELMO_BOUND
                          " AND serial BETWEEN ? AND ? GROUP BY serial ORDER BY serial",
                          range);
    if (!bound.ok()) return {{}, bound.error};
    // Its conditions are those of the partial index burns_skipped_serial, word for word.
    auto failed = m_db.Run("SELECT DISTINCT serial FROM burns WHERE encoded_id <> '' AND serial_used = 0 "
                           "AND outcome IN ('flash-failed', 'id-failed', 'interrupted') AND serial BETWEEN ? AND ? "
                           "ORDER BY serial",
                           range);
    if (!failed.ok()) return {{}, failed.error};
    auto held = m_db.Run("SELECT serial, used FROM serial_reservations WHERE serial BETWEEN ? AND ? ORDER BY serial", range);
    if (!held.ok()) return {{}, held.error};
    std::size_t r = 0;
    std::size_t f = 0;
    for (const auto& b : bound.value) {
      const int serial = Int(b[0]);
      for (; r < held.value.size() && Int(held.value[r][0]) < serial; ++r) {
        take(Int(held.value[r][0]));
        if (Int(held.value[r][1]) == 0) ++report.reserved;
      }
      if (r < held.value.size() && Int(held.value[r][0]) == serial) ++r;  // held and already bound
      while (f < failed.value.size() && Int(failed.value[f][0]) < serial) ++f;
      take(serial);
      ++report.bound;
      if (Int(b[1]) == 1) ++report.used;
      else if (f < failed.value.size() && Int(failed.value[f][0]) == serial) ++report.skipped;
    }
    for (; r < held.value.size(); ++r) {
      take(Int(held.value[r][0]));
      if (Int(held.value[r][1]) == 0) ++report.reserved;
    }
  }
  return {report, ""};
}

namespace {

// The burns of a tally step as SQL over burns b, with its parameters.
std::string IdsWhere(const IdSet& set, std::vector<std::string>& params) {
  if (set.ids.empty()) {
    params = {std::to_string(set.afterId), std::to_string(set.upToId)};
    return " WHERE b.id > ? AND b.id <= ?";
  }
  std::string sql = " WHERE b.id IN (";
  for (std::size_t i = 0; i < set.ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.push_back(std::to_string(set.ids[i]));
  }
  return sql + ")";
}

}  // namespace

record::Result<Settled> Queries::SettledAmong(const IdSet& set) {
  Settled settled;
  std::vector<std::string> params;
  const std::string where = IdsWhere(set, params);
  const std::string ended = where + " AND b.outcome <> 'in-progress'";

  auto open = m_db.Run("SELECT b.id FROM burns b" + where + " AND b.outcome = 'in-progress'", params);
  if (!open.ok()) return {{}, open.error};
  for (const auto& r : open.value) settled.open.push_back(Long(r[0]));

  // Units and cycle times in one pass over the burns; the cycle time is worked out once a burn
  // (the inner query is kept apart from the outer one rather than folded into each sum).
  const DialectSql& dialect = SqlFor(m_db.dialect());
  std::string sql = "SELECT station, lane, model, outcome, day, count(*), count(s), sum(s)";
  for (const double le : kCycleBuckets) sql += ", sum(CASE WHEN s <= " + std::to_string(le) + " THEN 1 ELSE 0 END)";
  sql += std::string(" FROM (SELECT b.station, b.lane, b.model, b.outcome, substr(b.started_at, 1, 10) AS day, ") +
         dialect.cycleSeconds + " AS s FROM burns b" + ended + dialect.keepApart + ") t GROUP BY station, lane, model, outcome, day";
  auto units = m_db.Run(sql, params);
  if (!units.ok()) return {{}, units.error};
  MetricsData& m = settled.counts;
  for (const auto& r : units.value) {
    const auto u = std::find_if(m.units.begin(), m.units.end(), [&](const MetricsData::Units& x) {
      return x.station == Text(r[0]) && x.lane == Int(r[1]) && x.model == Text(r[2]) && x.outcome == Text(r[3]);
    });
    if (u == m.units.end()) m.units.push_back({Text(r[0]), Int(r[1]), Text(r[2]), Text(r[3]), Long(r[5])});
    else u->count += Long(r[5]);
    settled.outcomes[{Text(r[4]), Text(r[0]), Int(r[1]), Text(r[3])}] += Long(r[5]);
    if (Long(r[6]) == 0) continue;
    auto c = std::find_if(m.cycles.begin(), m.cycles.end(), [&](const auto& x) { return x.station == Text(r[0]); });
    if (c == m.cycles.end()) {
      c = m.cycles.insert(m.cycles.end(), {Text(r[0]), std::vector<long>(std::size(kCycleBuckets), 0), 0, 0.0});
    }
    c->count += Long(r[6]);
    c->sum += r[7] ? std::strtod(r[7]->c_str(), nullptr) : 0.0;
    for (std::size_t i = 0; i < std::size(kCycleBuckets); ++i) c->buckets[i] += Long(r[8 + i]);
  }

  // Burns drive the join: each finds its few loader runs through the (burn_uuid, ...) index.
  auto attempts = m_db.Run("SELECT b.station, b.lane, a.image, a.result, count(*) FROM burns b "
                           "JOIN attempts a ON a.burn_uuid = b.uuid" + ended + " GROUP BY b.station, b.lane, a.image, a.result",
                           params);
  if (!attempts.ok()) return {{}, attempts.error};
  for (const auto& r : attempts.value) m.attempts.push_back({Text(r[0]), Int(r[1]), Text(r[2]), Text(r[3]), Long(r[4])});

  auto firsts = m_db.Run("SELECT substr(b.started_at, 1, 10), b.station, count(*), "
                         "sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) FROM burns b" + ended + " AND " + kFirstBurn +
                             " GROUP BY substr(b.started_at, 1, 10), b.station",
                         params);
  if (!firsts.ok()) return {{}, firsts.error};
  for (const auto& r : firsts.value) settled.days[{Text(r[0]), Text(r[1])}] = {Long(r[2]), Long(r[3])};
  return {std::move(settled), ""};
}

record::Result<std::optional<std::int64_t>> Queries::LowestIdSince(const std::string& since) {
  const auto start = record::SinceMs(since);
  if (!start) return {std::nullopt, "since: not a date: " + since};
  // The same text bound as the record's own query: every burn between it and the period is read
  // once more by the export's last page. The time index alone answers.
  auto low = m_db.Run(std::string("SELECT min(id + 0) FROM burns WHERE started_at") + SqlFor(m_db.dialect()).bytewise + " >= ?",
                      {record::TextBelow(*start)});
  if (!low.ok()) return {std::nullopt, low.error};
  if (!low.value[0][0]) return {std::nullopt, ""};
  return {std::strtoll(low.value[0][0]->c_str(), nullptr, 10), ""};
}

record::Result<std::int64_t> Queries::HighestId() {
  auto top = m_db.Run("SELECT max(id) FROM burns");
  if (!top.ok()) return {0, top.error};
  return {top.value[0][0] ? static_cast<std::int64_t>(std::strtoll(top.value[0][0]->c_str(), nullptr, 10)) : 0, ""};
}

record::Result<std::vector<MetricsData::Newest>> Queries::NewestPerStation() {
  auto stations = Stations();
  if (!stations.ok()) return {{}, stations.error};
  record::Result<std::vector<MetricsData::Newest>> result;
  for (const auto& station : stations.value) {
    auto last = m_db.Run("SELECT started_at FROM burns WHERE station = ? ORDER BY id DESC LIMIT 1", {station});
    if (!last.ok()) return {{}, last.error};
    if (!last.value.empty()) result.value.push_back({station, Text(last.value[0][0])});
  }
  return result;
}

record::Result<long> Queries::SerialsRemaining() {
  // What the line can still hand out: above the highest serial anyone has. Each part walks the
  // serial index from the top and stops at its first match.
  auto burned = m_db.Run("SELECT serial FROM burns WHERE " PELMO_BOUND " ORDER BY serial DESC LIMIT 1");
  if (!burned.ok()) return {0, burned.error};
  auto held = m_db.Run("SELECT max(serial) FROM serial_reservations");
  if (!held.ok()) return {0, held.error};
  long highest = station::Station::kSerialMin - 1;
  if (!burned.value.empty()) highest = std::max(highest, Long(burned.value[0][0]));
  if (held.value[0][0]) highest = std::max(highest, Long(held.value[0][0]));
  return {std::max(0L, station::Station::kSerialMax - highest), ""};
}

record::Result<long> Queries::SerialsReserved() {
  auto held = m_db.Run("SELECT count(*) FROM serial_reservations r WHERE r.used = 0 "
                       "AND NOT EXISTS (SELECT 1 FROM burns u WHERE u.serial = r.serial AND " PELMO_BOUND ")");
  if (!held.ok()) return {0, held.error};
  return {Long(held.value[0][0]), ""};
}

record::Result<std::vector<std::string>> Queries::Stations() {
  // One index step per station rather than a scan of every burn.
  auto rows = m_db.Run(
      "WITH RECURSIVE s(name) AS (SELECT min(station) FROM burns UNION ALL "
      "SELECT (SELECT min(station) FROM burns WHERE station > s.name) FROM s WHERE s.name IS NOT NULL) "
      "SELECT name FROM s WHERE name IS NOT NULL");
  if (!rows.ok()) return {{}, rows.error};
  record::Result<std::vector<std::string>> result;
  for (const auto& r : rows.value) result.value.push_back(Text(r[0]));
  return result;
}

#undef PELMO_BOUND

}  // namespace pelmo::line
