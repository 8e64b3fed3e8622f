// The dashboard's aggregate SQL, over the record's own statements: parameters and columns by
// name. Times in the record are local-time text ("2026-12-17T10:01:02.345+01:00"), so a local
// date or hour is a prefix or substring of it on both databases and compares as text; only the
// cycle time needs the dialect's date arithmetic.
#include "line/queries.h"

#include <algorithm>
#include <cstdlib>

#include "record/identity.h"

namespace pelmo::line {
namespace {

using Row = record::Statement;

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

long Long(const Row& r, std::string_view column) { return static_cast<long>(r.Int(column)); }
int Int(const Row& r, std::string_view column) { return static_cast<int>(r.Int(column)); }

}  // namespace

template <typename Each>
std::string Queries::Rows(const std::string& sql, const Params& params, Each each) {
  auto prepared = m_record.Prepare(sql);
  if (!prepared.ok()) return prepared.error;
  record::Statement& s = *prepared.value;
  for (const auto& [name, value] : params) {
    std::visit([&s, &name](const auto& v) { s.Bind(name, v); }, value);
  }
  record::Statement::Step step;
  while ((step = s.Next()) == record::Statement::Step::Row) each(s);
  return step == record::Statement::Step::Done ? "" : "record " + m_record.path() + ": cannot read: " + s.Error();
}

std::string Queries::Where(const Scope& scope, Params& params) const {
  const std::string a = "b";
  std::string sql = " WHERE 1 = 1";
  if (scope.since) {
    sql += " AND " + a + ".started_at >= :since";
    params.emplace_back("since", *scope.since);
  }
  // Always an upper bound too: with a range of both ends SQLite's planner takes the time index
  // rather than walking a whole grouping index.
  if (scope.since || scope.until) {
    sql += " AND " + a + ".started_at < :until";
    params.emplace_back("until", scope.until.value_or(kAfterEveryTime));
  }
  if (scope.station) {
    sql += " AND " + a + ".station = :station";
    params.emplace_back("station", *scope.station);
  }
  return sql;
}

std::string Queries::WhereNotHeld(const Scope& scope, const SettledDays& settled, Params& params) const {
  std::string sql = Where(scope, params) + " AND (b.id > :held_up_to";
  params.emplace_back("held_up_to", settled.upTo);
  for (std::size_t i = 0; i < settled.open.size(); ++i) {
    const std::string name = "open_" + std::to_string(i);
    sql += " OR b.id = :" + name;
    params.emplace_back(name, settled.open[i]);
  }
  return sql + ")";
}

record::Result<Yield> Queries::YieldOf(const Scope& scope) {
  Params params;
  const std::string sql = "SELECT count(*) AS units, coalesce(sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END), 0) AS passed "
                          "FROM burns b" + Where(scope, params) + " AND " + kFirstBurn;
  Yield yield;
  auto error = Rows(sql, params, [&](const Row& r) { yield = {Long(r, "units"), Long(r, "passed")}; });
  return {yield, std::move(error)};
}

record::Result<std::vector<Tile>> Queries::Tiles(const std::string& today, const std::string& activeSince) {
  // Every station and lane the record knows, one step of the (station, lane, id) index each
  // rather than a walk over the days' burns; then each lane's last burn, kept when it is recent.
  std::vector<std::pair<std::string, int>> lanes;
  auto error = Rows(
      "WITH RECURSIVE l(station, lane) AS ("
      "SELECT f.s, (SELECT min(n.lane) FROM burns n WHERE n.station = f.s) FROM (SELECT min(station) AS s FROM burns) f "
      "UNION ALL SELECT "
      // the next lane of the same station, else the first lane of the next station
      "CASE WHEN EXISTS (SELECT 1 FROM burns n WHERE n.station = l.station AND n.lane > l.lane) THEN l.station "
      "ELSE (SELECT min(n.station) FROM burns n WHERE n.station > l.station) END, "
      "coalesce((SELECT min(n.lane) FROM burns n WHERE n.station = l.station AND n.lane > l.lane), "
      "(SELECT min(n.lane) FROM burns n WHERE n.station = (SELECT min(m.station) FROM burns m WHERE m.station > l.station))) "
      "FROM l WHERE l.station IS NOT NULL) "
      "SELECT station AS station, lane AS lane FROM l WHERE station IS NOT NULL",
      {}, [&](const Row& r) { lanes.emplace_back(r.Text("station"), Int(r, "lane")); });
  if (!error.empty()) return {{}, error};
  record::Result<std::vector<Tile>> result;
  for (const auto& [station, lane] : lanes) {
    Tile t;
    t.station = station;
    t.lane = lane;
    error = Rows("SELECT outcome AS outcome, serial AS serial, chip_id AS chip_id, started_at AS started_at, probe AS probe, "
                 "ended_at AS ended_at FROM burns WHERE station = :station AND lane = :lane ORDER BY id DESC LIMIT 1",
                 {{"station", t.station}, {"lane", std::int64_t{t.lane}}}, [&](const Row& r) {
                   t.lastOutcome = r.Text("outcome");
                   t.lastSerial = Int(r, "serial");
                   t.lastChip = r.Text("chip_id");
                   t.lastTime = r.Text("started_at");
                   if (!r.IsNull("probe")) t.probe = r.Text("probe");
                   t.lastEnded = r.Text("ended_at");
                 });
    if (!error.empty()) return {{}, error};
    if (t.lastTime < activeSince) continue;  // a lane not seen lately has no tile
    result.value.push_back(std::move(t));
  }
  struct LaneCount {
    std::string station;
    int lane;
    std::string outcome;
    long count;
  };
  std::vector<LaneCount> counts;
  const Params day{{"today", today}, {"day_end", DayEnd(today)}};
  error = Rows("SELECT station AS station, lane AS lane, outcome AS outcome, count(*) AS n FROM burns "
               "WHERE started_at >= :today AND started_at < :day_end GROUP BY station, lane, outcome",
               day, [&](const Row& r) { counts.push_back({r.Text("station"), Int(r, "lane"), r.Text("outcome"), Long(r, "n")}); });
  if (!error.empty()) return {{}, error};
  struct LaneYield {
    std::string station;
    int lane;
    Yield yield;
  };
  std::vector<LaneYield> firsts;
  error = Rows(std::string("SELECT b.station AS station, b.lane AS lane, count(*) AS units, "
                           "sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) AS passed FROM burns b "
                           "WHERE b.started_at >= :today AND b.started_at < :day_end AND ") +
                   kFirstBurn + " GROUP BY b.station, b.lane",
               day, [&](const Row& r) { firsts.push_back({r.Text("station"), Int(r, "lane"), {Long(r, "units"), Long(r, "passed")}}); });
  if (!error.empty()) return {{}, error};
  // Each station's name, its lanes' names and whether it still runs, from its heartbeat.
  struct Beat {
    std::string station, name, laneNames, beatAt;
  };
  std::vector<Beat> beats;
  error = Rows("SELECT station AS station, name AS name, lane_names AS lane_names, beat_at AS beat_at FROM station_heartbeats", {},
               [&](const Row& r) { beats.push_back({r.Text("station"), r.Text("name"), r.Text("lane_names"), r.Text("beat_at")}); });
  if (!error.empty()) return {{}, error};
  for (auto& t : result.value) {
    for (const auto& b : beats) {
      if (b.station != t.station) continue;
      t.name = b.name;
      t.beatAt = b.beatAt;
      const std::string& names = b.laneNames;
      std::size_t from = 0;
      for (int lane = 1; lane < t.lane && from != std::string::npos; ++lane) {
        from = names.find('\t', from);
        if (from != std::string::npos) ++from;
      }
      if (from != std::string::npos) t.laneName = names.substr(from, names.find('\t', from) - from);
    }
  }
  for (auto& t : result.value) {
    for (const auto& c : counts) {
      if (c.station == t.station && c.lane == t.lane) t.today[c.outcome] = c.count;
    }
    for (const auto& f : firsts) {
      if (f.station == t.station && f.lane == t.lane) t.todayYield = f.yield;
    }
  }
  return result;
}

record::Result<LineStrip> Queries::Strip(const std::string& today, const std::string& hourAgo, const std::string& hoursAgo) {
  LineStrip strip;
  auto error = Rows("SELECT count(*) AS n FROM burns WHERE started_at >= :today AND started_at < :day_end AND outcome = 'verified'",
                    {{"today", today}, {"day_end", DayEnd(today)}}, [&](const Row& r) { strip.unitsToday = Long(r, "n"); });
  if (!error.empty()) return {{}, error};
  error = Rows("SELECT count(*) AS n FROM burns WHERE started_at >= :hours_ago AND started_at < :until AND outcome = 'verified' "
               "AND ended_at >= :hour_ago",
               {{"hours_ago", hoursAgo}, {"until", std::string(kAfterEveryTime)}, {"hour_ago", hourAgo}},
               [&](const Row& r) { strip.unitsLastHour = Long(r, "n"); });
  if (!error.empty()) return {{}, error};
  auto yield = YieldOf({today, std::nullopt, std::nullopt});
  if (!yield.ok()) return {{}, yield.error};
  strip.yieldToday = yield.value;
  return {strip, ""};
}

record::Result<Summary> Queries::Summarize(const Scope& scope, const SettledDays& settled) {
  // What the tally does not hold: burns above its reach or still open when it looked.
  std::map<std::string, OutcomeCounts> outcomes;
  for (const auto& [key, n] : settled.outcomes) outcomes[std::get<0>(key)][std::get<2>(key)] += n;
  Params params;
  auto error = Rows("SELECT b.station AS station, b.outcome AS outcome, count(*) AS n FROM burns b" +
                        WhereNotHeld(scope, settled, params) + " GROUP BY b.station, b.outcome",
                    params, [&](const Row& r) { outcomes[r.Text("station")][r.Text("outcome")] += Long(r, "n"); });
  if (!error.empty()) return {{}, error};
  std::map<std::string, Yield> yields = settled.yieldByStation;
  params.clear();
  error = Rows("SELECT b.station AS station, count(*) AS units, sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) AS passed "
               "FROM burns b" + WhereNotHeld(scope, settled, params) + " AND " + kFirstBurn + " GROUP BY b.station",
               params, [&](const Row& r) {
                 yields[r.Text("station")].units += Long(r, "units");
                 yields[r.Text("station")].firstPass += Long(r, "passed");
               });
  if (!error.empty()) return {{}, error};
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
  Params params;
  record::Result<std::vector<HourCounts>> result;
  for (int h = 0; h < 24; ++h) result.value.push_back({h, {}});
  auto error = Rows("SELECT substr(b.started_at, 12, 2) AS hour, b.outcome AS outcome, count(*) AS n FROM burns b" +
                        Where(scope, params) + " GROUP BY substr(b.started_at, 12, 2), b.outcome",
                    params, [&](const Row& r) {
                      const int h = std::atoi(r.Text("hour").c_str());
                      if (h >= 0 && h < 24) result.value[static_cast<std::size_t>(h)].outcomes[r.Text("outcome")] += Long(r, "n");
                    });
  if (!error.empty()) return {{}, error};
  return result;
}

record::Result<std::vector<YieldRow>> Queries::Yields(const Scope& scope, const std::vector<int>& shiftStarts) {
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
  Params params;
  auto error = Rows(std::string("SELECT b.model AS model, b.station AS station, substr(b.started_at, 12, 2) AS hour, count(*) AS units, "
                                "sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) AS passed FROM burns b") +
                        Where(scope, params) + " AND " + kFirstBurn +
                        " GROUP BY b.model, b.station, substr(b.started_at, 12, 2) ORDER BY b.model, b.station",
                    params, [&](const Row& r) {
                      const std::string model = r.Text("model");
                      const std::string station = r.Text("station");
                      const int shift = shiftOf(std::atoi(r.Text("hour").c_str()));
                      auto it = std::find_if(result.value.begin(), result.value.end(), [&](const YieldRow& y) {
                        return y.model == model && y.station == station && y.shift == shift;
                      });
                      if (it == result.value.end()) it = result.value.insert(result.value.end(), {model, station, shift, {}});
                      it->yield.units += Long(r, "units");
                      it->yield.firstPass += Long(r, "passed");
                    });
  if (!error.empty()) return {{}, error};
  std::sort(result.value.begin(), result.value.end(), [](const YieldRow& a, const YieldRow& b) {
    return std::tie(a.model, a.station, a.shift) < std::tie(b.model, b.station, b.shift);
  });
  return result;
}

record::Result<std::vector<FailureCause>> Queries::Causes(const Scope& scope) {
  Params params;
  record::Result<std::vector<FailureCause>> result;
  // A failed loader run says why in its own words (the error line of its log); the burn's reason
  // says only how the loader ended. Causes are told apart by that line.
  auto error = Rows("SELECT step AS step, code AS code, line AS line, max(reason) AS reason, count(*) AS n FROM (SELECT "
                    "b.failure_step AS step, b.failure_code AS code, "
                    "b.failure_reason AS reason, coalesce((SELECT a.error_line FROM attempts a WHERE a.burn_uuid = b.uuid "
                    "AND a.error_line <> '' ORDER BY a.attempt DESC, a.started_at DESC LIMIT 1), '') AS line FROM burns b" +
                        Where(scope, params) + " AND b.outcome NOT IN ('verified', 'in-progress')" + m_record.sql().keepApart +
                        ") c GROUP BY step, code, line ORDER BY count(*) DESC, step, code, line",
                    params, [&](const Row& r) {
                      result.value.push_back({r.Text("step"), r.Text("code"), r.Text("line"), r.Text("reason"), Long(r, "n")});
                    });
  if (!error.empty()) return {{}, error};
  return result;
}

record::Result<std::vector<LaneFailures>> Queries::FailuresByLane(const Scope& scope, const SettledDays& settled) {
  std::map<std::tuple<std::string, int, std::string>, long> counts = settled.outcomes;
  Params params;
  auto error = Rows("SELECT b.station AS station, b.lane AS lane, b.outcome AS outcome, count(*) AS n FROM burns b" +
                        WhereNotHeld(scope, settled, params) + " GROUP BY b.station, b.lane, b.outcome",
                    params, [&](const Row& r) { counts[{r.Text("station"), Int(r, "lane"), r.Text("outcome")}] += Long(r, "n"); });
  if (!error.empty()) return {{}, error};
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
    int highest = record::kFirstSerial;
    auto error = Rows("SELECT max(serial) AS top FROM burns WHERE serial_used = 1", {}, [&](const Row& r) {
      if (!r.IsNull("top")) highest = Int(r, "top");
    });
    if (!error.empty()) return {{}, error};
    report.to = to.value_or(highest);
    report.from = from.value_or(std::max(record::kFirstSerial, report.to - 9999));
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
    const Params range{{"first", std::int64_t{first}}, {"last", std::int64_t{last}}};
    std::vector<std::pair<int, bool>> bound;  // serial, carried
    auto error = Rows("SELECT serial AS serial, max(serial_used) AS used FROM burns WHERE " PELMO_BOUND
                      " AND serial BETWEEN :first AND :last GROUP BY serial ORDER BY serial",
                      range, [&](const Row& r) { bound.emplace_back(Int(r, "serial"), Int(r, "used") == 1); });
    if (!error.empty()) return {{}, error};
    // Its conditions are those of the partial index burns_skipped_serial, word for word.
    std::vector<int> failed;
    error = Rows("SELECT DISTINCT serial AS serial FROM burns WHERE encoded_id <> '' AND serial_used = 0 "
                 "AND outcome IN ('flash-failed', 'id-failed', 'interrupted') AND serial BETWEEN :first AND :last "
                 "ORDER BY serial",
                 range, [&](const Row& r) { failed.push_back(Int(r, "serial")); });
    if (!error.empty()) return {{}, error};
    std::vector<std::pair<int, bool>> held;  // serial, used
    error = Rows("SELECT serial AS serial, used AS used FROM serial_reservations WHERE serial BETWEEN :first AND :last ORDER BY serial",
                 range, [&](const Row& r) { held.emplace_back(Int(r, "serial"), Int(r, "used") != 0); });
    if (!error.empty()) return {{}, error};
    std::size_t h = 0;
    std::size_t f = 0;
    for (const auto& [serial, carried] : bound) {
      for (; h < held.size() && held[h].first < serial; ++h) {
        take(held[h].first);
        if (!held[h].second) ++report.reserved;
      }
      if (h < held.size() && held[h].first == serial) ++h;  // held and already bound
      while (f < failed.size() && failed[f] < serial) ++f;
      take(serial);
      ++report.bound;
      if (carried) ++report.used;
      else if (f < failed.size() && failed[f] == serial) ++report.skipped;
    }
    for (; h < held.size(); ++h) {
      take(held[h].first);
      if (!held[h].second) ++report.reserved;
    }
  }
  return {report, ""};
}

namespace {

// The burns of a tally step as SQL over burns b, with its parameters.
std::string IdsWhere(const IdSet& set, Queries::Params& params) {
  if (set.ids.empty()) {
    params = {{"after_id", set.afterId}, {"up_to_id", set.upToId}};
    return " WHERE b.id > :after_id AND b.id <= :up_to_id";
  }
  std::string sql = " WHERE b.id IN (";
  for (std::size_t i = 0; i < set.ids.size(); ++i) {
    const std::string name = "id_" + std::to_string(i);
    sql += (i ? ", :" : ":") + name;
    params.emplace_back(name, set.ids[i]);
  }
  return sql + ")";
}

}  // namespace

record::Result<Settled> Queries::SettledAmong(const IdSet& set) {
  Settled settled;
  Params params;
  const std::string where = IdsWhere(set, params);
  const std::string ended = where + " AND b.outcome <> 'in-progress'";

  auto error = Rows("SELECT b.id AS id FROM burns b" + where + " AND b.outcome = 'in-progress'", params,
                    [&](const Row& r) { settled.open.push_back(r.Int("id")); });
  if (!error.empty()) return {{}, error};

  // Units and cycle times in one pass over the burns; the cycle time is worked out once a burn
  // (the inner query is kept apart from the outer one rather than folded into each sum).
  const record::DialectSql& dialect = m_record.sql();
  std::string sql = "SELECT station AS station, lane AS lane, model AS model, outcome AS outcome, day AS day, count(*) AS n, "
                    "count(s) AS timed, sum(s) AS seconds";
  for (std::size_t i = 0; i < std::size(kCycleBuckets); ++i) {
    sql += ", sum(CASE WHEN s <= " + std::to_string(kCycleBuckets[i]) + " THEN 1 ELSE 0 END) AS le_" + std::to_string(i);
  }
  sql += " FROM (SELECT b.station, b.lane, b.model, b.outcome, substr(b.started_at, 1, 10) AS day, " +
         record::FillSql(dialect.burnSeconds, "b") + " AS s FROM burns b" + ended + dialect.keepApart +
         ") t GROUP BY station, lane, model, outcome, day";
  MetricsData& m = settled.counts;
  error = Rows(sql, params, [&](const Row& r) {
    const std::string station = r.Text("station");
    const int lane = Int(r, "lane");
    const std::string model = r.Text("model");
    const std::string outcome = r.Text("outcome");
    const long n = Long(r, "n");
    const auto u = std::find_if(m.units.begin(), m.units.end(), [&](const MetricsData::Units& x) {
      return x.station == station && x.lane == lane && x.model == model && x.outcome == outcome;
    });
    if (u == m.units.end()) m.units.push_back({station, lane, model, outcome, n});
    else u->count += n;
    settled.outcomes[{r.Text("day"), station, lane, outcome}] += n;
    if (Long(r, "timed") == 0) return;
    auto c = std::find_if(m.cycles.begin(), m.cycles.end(), [&](const auto& x) { return x.station == station; });
    if (c == m.cycles.end()) {
      c = m.cycles.insert(m.cycles.end(), {station, std::vector<long>(std::size(kCycleBuckets), 0), 0, 0.0});
    }
    c->count += Long(r, "timed");
    c->sum += r.IsNull("seconds") ? 0.0 : std::strtod(r.Text("seconds").c_str(), nullptr);
    for (std::size_t i = 0; i < std::size(kCycleBuckets); ++i) c->buckets[i] += Long(r, "le_" + std::to_string(i));
  });
  if (!error.empty()) return {{}, error};

  // Burns drive the join: each finds its few loader runs through the (burn_uuid, ...) index.
  error = Rows("SELECT b.station AS station, b.lane AS lane, a.image AS image, a.result AS result, count(*) AS n FROM burns b "
               "JOIN attempts a ON a.burn_uuid = b.uuid" + ended + " GROUP BY b.station, b.lane, a.image, a.result",
               params, [&](const Row& r) {
                 m.attempts.push_back({r.Text("station"), Int(r, "lane"), r.Text("image"), r.Text("result"), Long(r, "n")});
               });
  if (!error.empty()) return {{}, error};

  error = Rows("SELECT substr(b.started_at, 1, 10) AS day, b.station AS station, count(*) AS units, "
               "sum(CASE WHEN b.outcome = 'verified' THEN 1 ELSE 0 END) AS passed FROM burns b" + ended + " AND " + kFirstBurn +
                   " GROUP BY substr(b.started_at, 1, 10), b.station",
               params, [&](const Row& r) {
                 settled.days[{r.Text("day"), r.Text("station")}] = {Long(r, "units"), Long(r, "passed")};
               });
  if (!error.empty()) return {{}, error};
  return {std::move(settled), ""};
}

record::Result<std::optional<std::int64_t>> Queries::LowestIdSince(const std::string& since) {
  const auto start = record::SinceMs(since);
  if (!start) return {std::nullopt, "since: not a date: " + since};
  // The same text bound as the record's own query: every burn between it and the period is read
  // once more by the export's last page. The time index alone answers.
  std::optional<std::int64_t> low;
  auto error = Rows(std::string("SELECT min(id + 0) AS low FROM burns WHERE started_at") + m_record.sql().bytewise + " >= :since",
                    {{"since", record::TextBelow(*start)}}, [&](const Row& r) {
                      if (!r.IsNull("low")) low = r.Int("low");
                    });
  if (!error.empty()) return {std::nullopt, error};
  return {low, ""};
}

record::Result<std::int64_t> Queries::HighestId() {
  std::int64_t top = 0;
  auto error = Rows("SELECT max(id) AS top FROM burns", {}, [&](const Row& r) { top = r.Int("top"); });
  return {error.empty() ? top : 0, error};
}

record::Result<std::vector<MetricsData::Newest>> Queries::NewestPerStation() {
  auto stations = Stations();
  if (!stations.ok()) return {{}, stations.error};
  record::Result<std::vector<MetricsData::Newest>> result;
  for (const auto& station : stations.value) {
    auto error = Rows("SELECT started_at AS started_at FROM burns WHERE station = :station ORDER BY id DESC LIMIT 1",
                      {{"station", station}}, [&](const Row& r) { result.value.push_back({station, r.Text("started_at")}); });
    if (!error.empty()) return {{}, error};
  }
  return result;
}

record::Result<long> Queries::SerialsRemaining() {
  // What the line can still hand out: above the highest serial anyone has. Each part walks the
  // serial index from the top and stops at its first match.
  long highest = record::kFirstSerial - 1;
  auto error = Rows("SELECT serial AS serial FROM burns WHERE " PELMO_BOUND " ORDER BY serial DESC LIMIT 1", {},
                    [&](const Row& r) { highest = std::max(highest, Long(r, "serial")); });
  if (!error.empty()) return {0, error};
  error = Rows("SELECT max(serial) AS top FROM serial_reservations", {}, [&](const Row& r) {
    if (!r.IsNull("top")) highest = std::max(highest, Long(r, "top"));
  });
  if (!error.empty()) return {0, error};
  return {std::max(0L, record::kLastSerial - highest), ""};
}

record::Result<long> Queries::SerialsReserved() {
  long reserved = 0;
  auto error = Rows("SELECT count(*) AS n FROM serial_reservations r WHERE r.used = 0 "
                    "AND NOT EXISTS (SELECT 1 FROM burns u WHERE u.serial = r.serial AND " PELMO_BOUND ")",
                    {}, [&](const Row& r) { reserved = Long(r, "n"); });
  return {error.empty() ? reserved : 0, error};
}

record::Result<std::vector<std::string>> Queries::Stations() {
  record::Result<std::vector<std::string>> result;
  // One index step per station rather than a scan of every burn.
  auto error = Rows("WITH RECURSIVE s(name) AS (SELECT min(station) FROM burns UNION ALL "
                    "SELECT (SELECT min(station) FROM burns WHERE station > s.name) FROM s WHERE s.name IS NOT NULL) "
                    "SELECT name AS name FROM s WHERE name IS NOT NULL",
                    {}, [&](const Row& r) { result.value.push_back(r.Text("name")); });
  if (!error.empty()) return {{}, error};
  return result;
}

#undef PELMO_BOUND

}  // namespace pelmo::line
