#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "line/queries.h"
#include "record/record.h"

namespace pelmo::line {

/// A burn with its loader runs, as a unit's history lists it.
struct UnitBurn {
  record::BurnEntry entry;
  std::vector<record::AttemptRow> attempts;
};

/// `/api/summary`: {"outcomes": {...}, "first_pass_yield": x|null, "units": N, "first_pass": N,
/// "stations": [{"station", "outcomes", "first_pass_yield"}]}.
[[nodiscard]] std::string SummaryJson(const Summary& summary);
/// The line page's tiles as JSON, for its refresh, each with its lane's state at `nowSeconds`
/// (see StateOf).
[[nodiscard]] std::string TilesJson(const std::vector<Tile>& tiles, double nowSeconds, int idleAfterS);
/// The line page's strip as JSON: {"units_today", "units_last_hour", "first_pass_yield", "units",
/// "first_pass", "target_per_hour" (null when none), "off_target" (last hour minus target, or null)}.
[[nodiscard]] std::string StripJson(const LineStrip& strip, std::optional<int> targetPerHour);
/// `/api/units`: {"burns": [burn object with "attempts_detail": [...]], newest first}.
[[nodiscard]] std::string UnitsJson(const std::vector<UnitBurn>& burns);
/// `/metrics` in the Prometheus text format; ages are taken against `now`.
[[nodiscard]] std::string MetricsText(const MetricsData& data, std::chrono::system_clock::time_point now);

/// Seconds since the epoch of a record time ("2026-12-17T10:01:02.345+01:00"); nothing when it
/// is not one.
[[nodiscard]] std::optional<double> EpochSeconds(const std::string& recordTime);

}  // namespace pelmo::line
