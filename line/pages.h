#pragma once

#include <optional>
#include <string>
#include <vector>

#include "line/queries.h"
#include "line/render.h"
#include "line/texts.h"

namespace pelmo::line {

/// What every page shows around its body.
struct PageFrame {
  Lang lang = Lang::Zh;
  std::string path;                 ///< the page's own path, for the language link
};

/// `/`: one tile per station and lane, refreshed from /api/tiles every 2 s, and today's outcomes
/// of the line as a chart.
[[nodiscard]] std::string LinePage(const PageFrame& f, const std::vector<Tile>& tiles);
/// `/production`: units per hour by outcome of one day (stacked bars), first-pass yield per
/// model, station and shift.
[[nodiscard]] std::string ProductionPage(const PageFrame& f, const std::string& day, const std::optional<std::string>& station,
                                         const std::vector<std::string>& stations, const std::vector<HourCounts>& hours,
                                         const std::vector<YieldRow>& yields, const std::vector<int>& shiftStarts);
/// `/failures`: a Pareto chart of failure causes and a table per station and lane.
[[nodiscard]] std::string FailuresPage(const PageFrame& f, const std::string& since, const std::vector<FailureCause>& causes,
                                       const std::vector<LaneFailures>& lanes);
/// `/serials`: used, bound and skipped serials of a range and its gaps.
[[nodiscard]] std::string SerialsPage(const PageFrame& f, const SerialReport& report);
/// `/units/<serial>` or `/units?q=`: every burn of the unit with its loader runs, printable.
[[nodiscard]] std::string UnitPage(const PageFrame& f, const std::string& query, const std::vector<UnitBurn>& burns);
/// A page that says what went wrong.
[[nodiscard]] std::string MessagePage(const PageFrame& f, const std::string& message);

/// Text made safe for HTML.
[[nodiscard]] std::string Html(const std::string& text);

}  // namespace pelmo::line
