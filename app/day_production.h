#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "record/record.h"

namespace pelmo::app {

/// One hour of a day's production.
struct HourProduction {
  int verified = 0;
  int notVerified = 0;
  int failed = 0;        ///< failed in any way: flash, ID, refused, interrupted
  int firstBurns = 0;    ///< units (chips) burned for the first time that day in this hour
  int firstPassed = 0;   ///< of those, the ones verified at that first burn
  /// The share of first burns verified (0-1); none without a first burn.
  [[nodiscard]] std::optional<double> firstPassYield() const {
    if (firstBurns == 0) return std::nullopt;
    return static_cast<double>(firstPassed) / firstBurns;
  }
};

/// A day's production by hour of its local time: units by outcome and first-pass yield.
struct DayProduction {
  std::array<HourProduction, 24> hours{};
  /// The hours from the first to the last with a burn (none: an empty day).
  [[nodiscard]] std::optional<std::pair<int, int>> span() const;
};

/// Sums up the burns of one day (any order). A burn still in progress counts nowhere; a burn
/// without a chip ID (the probe never read it) counts as a unit of its own that failed its
/// first pass.
[[nodiscard]] DayProduction SumUpDay(const std::vector<record::BurnEntry>& burns);

/// Reads the burns of `day` ("YYYY-MM-DD", local time) from the record at `location`, of
/// `station` only when given, and sums them up. Opens a connection of its own, read-only, so it
/// may run on any thread; a record that does not exist yet is an empty day.
struct DayProductionRead {
  DayProduction day;
  std::string error;  ///< empty when read
};
[[nodiscard]] DayProductionRead ReadDayProduction(const std::string& location, const std::string& day,
                                                  const std::optional<std::string>& station);

}  // namespace pelmo::app
