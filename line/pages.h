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

/// `/`: the line's strip (units today and in the last hour, first-pass yield and its definition,
/// the target), one tile per station and lane, refreshed from /api/tiles and /api/strip every
/// 2 s, and today's outcomes of the line as a chart. The JSON as TilesJson and StripJson make it.
[[nodiscard]] std::string LinePage(const PageFrame& f, const std::string& tilesJson, const std::string& stripJson);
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

/// The way up from a request path to the dashboard's root, for links that stay on the site
/// whatever the path: "./" for "/", "../" for "/units/7".
[[nodiscard]] std::string RootOf(const std::string& path);
/// Text made safe for HTML; a byte that is not part of UTF-8 becomes its %XX escape.
[[nodiscard]] std::string Html(const std::string& text);

}  // namespace pelmo::line
