/*
 * Weighs a tile's start, end and heartbeat times against the idle time and picks one state for the
 * lane, with the minutes when it is idle.
 */
#include "line/lane_state.h"

#include <algorithm>

#include "line/render.h"

namespace pelmo::line {

LaneNow StateOf(const Tile& tile, double nowSeconds, int idleAfterS) {
  const auto started = EpochSeconds(tile.lastTime);
  const auto ended = EpochSeconds(tile.lastEnded);
  const auto beat = EpochSeconds(tile.beatAt);
  // The last sign of life: the heartbeat, the last burn's end, or its start while it runs.
  double seen = -1;
  for (const auto& t : {started, ended, beat}) {
    if (t) seen = std::max(seen, *t);
  }
  // Tested before the outcome, or a burn left in progress by a silent station would show as
  // burning for ever.
  if (seen < 0 || nowSeconds - seen > idleAfterS) return {LaneState::NoData, 0};
  if (tile.lastOutcome == "in-progress") return {LaneState::Burning, 0};
  // With no end time the start counts, and without either the difference is 0.
  const double since = ended ? *ended : started.value_or(nowSeconds);
  if (nowSeconds - since > idleAfterS) {
    // Whole minutes, rounded down: 150 s gives 2.
    return {LaneState::Idle, static_cast<long>(std::max(0.0, nowSeconds - since) / 60.0)};
  }
  return {LaneState::Result, 0};
}

const char* StateName(LaneState state) {
  switch (state) {
    case LaneState::Burning: return "burning";
    case LaneState::Result: return "result";
    case LaneState::Idle: return "idle";
    case LaneState::NoData: return "no-data";
  }
  return "result";
}

}  // namespace pelmo::line
