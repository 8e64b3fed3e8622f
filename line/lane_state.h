#pragma once

#include <string>

#include "line/queries.h"

namespace pelmo::line {

/// What a lane is doing, as its tile shows it.
enum class LaneState {
  Burning,  ///< a unit is on it now
  Result,   ///< its last unit ended within the idle time: that unit's outcome
  Idle,     ///< its station runs, but no unit has ended for the idle time ("空闲 N 分钟")
  NoData,   ///< neither a burn nor a heartbeat of its station for the idle time ("无数据")
};

/// A lane's state and, when idle, the whole minutes since its last unit ended.
struct LaneNow {
  LaneState state = LaneState::Result;
  long idleMinutes = 0;
};

/// The state of a tile's lane at `nowSeconds` (since the epoch), `idleAfterS` the idle time. A
/// station that stopped leaves its heartbeat and its last burn (even one left in progress) behind
/// it: once both are older than the idle time, the lane has no data.
[[nodiscard]] LaneNow StateOf(const Tile& tile, double nowSeconds, int idleAfterS);

/// The state as the tiles' JSON names it: "burning", "result", "idle", "no-data".
[[nodiscard]] const char* StateName(LaneState state);

}  // namespace pelmo::line
