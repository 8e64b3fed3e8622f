/*
 * Turns a day's rows of the burn record into counts by hour. ReadDayProduction pages through the
 * record, keeps the rows whose start time begins with the day, and hands them to SumUpDay.
 * SumUpDay puts them in id order and files each under the hour cut out of its start time. A read
 * that fails part way returns the error with an empty day, not a partial sum.
 */
#include "app/day_production.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace pelmo::app {
namespace {

// "2026-12-17T09:41:02.345+01:00": the local hour is the two digits after the "T".
std::optional<int> HourOf(const std::string& startedAt) {
  // The length is checked first, so the fixed positions 10 to 12 can be read from a short or empty
  // string.
  if (startedAt.size() < 13 || startedAt[10] != 'T') return std::nullopt;
  const char tens = startedAt[11];
  const char ones = startedAt[12];
  if (tens < '0' || tens > '2' || ones < '0' || ones > '9') return std::nullopt;
  const int hour = (tens - '0') * 10 + (ones - '0');
  // The digit check still lets 24 to 29 through; the result indexes an array of 24 hours.
  if (hour > 23) return std::nullopt;
  return hour;
}

}  // namespace

std::optional<std::pair<int, int>> DayProduction::span() const {
  std::optional<std::pair<int, int>> found;
  for (int h = 0; h < 24; ++h) {
    const auto& hour = hours[static_cast<std::size_t>(h)];
    if (hour.verified + hour.notVerified + hour.failed == 0) continue;
    // The first busy hour sets both ends and later ones move only the second: burns at 8 and 11
    // give {8, 11}, idle hours between included.
    if (!found) found = std::pair{h, h};
    found->second = h;
  }
  return found;
}

DayProduction SumUpDay(const std::vector<record::BurnEntry>& burns) {
  std::vector<const record::BurnEntry*> inOrder;
  for (const auto& burn : burns) inOrder.push_back(&burn);
  // The first burn of a chip is the one with the lowest position in the record.
  std::sort(inOrder.begin(), inOrder.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  DayProduction day;
  std::set<std::string> seenChips;
  for (const auto* burn : inOrder) {
    const record::BurnRow& row = burn->row;
    const auto hour = HourOf(row.startedAt);
    // Skipped before the chip is noted as seen, so such a row does not use up the chip's first
    // burn.
    if (!hour || row.outcome == record::Outcome::InProgress) continue;
    HourProduction& h = day.hours[static_cast<std::size_t>(*hour)];
    switch (row.outcome) {
      case record::Outcome::Verified: ++h.verified; break;
      case record::Outcome::NotVerified: ++h.notVerified; break;
      default: ++h.failed; break;
    }
    // A repeat burn raises only the outcome counts. Chip A failing at 9 and verified at 10 gives
    // hour 9 one first burn and none passed, a yield of 0; hour 10 gets one verified but no first
    // burn, so no yield.
    if (row.chipId.empty() || seenChips.insert(row.chipId).second) {
      ++h.firstBurns;
      if (row.outcome == record::Outcome::Verified) ++h.firstPassed;
    }
  }
  return day;
}

DayProductionRead ReadDayProduction(const std::string& location, const std::string& day,
                                    const std::optional<std::string>& station) {
  DayProductionRead result;
  auto opened = record::OpenDatabase(location);
  if (opened.absent) return result;  // no record yet: nothing burnt
  if (!opened.ok()) {
    result.error = opened.error;
    return result;
  }
  record::QueryFilter filter;
  filter.since = day;
  filter.station = station;
  filter.limit = 1000;
  std::vector<record::BurnEntry> burns;
  for (;;) {
    auto page = opened.record->Query(filter);
    if (!page.ok()) {
      result.error = page.error;
      return result;
    }
    // A short page ends the loop. With exactly 1000 rows a second query is made, which comes back
    // empty.
    const bool last = static_cast<int>(page.value.size()) < filter.limit;
    // Taken from the page's last row whether or not it belongs to the day, so paging moves on even
    // when every row is dropped below.
    if (!page.value.empty()) filter.beforeId = page.value.back().id;
    for (auto& burn : page.value) {
      // Only the day itself: a clock set back may have written later dates.
      if (burn.row.startedAt.compare(0, day.size(), day) == 0) burns.push_back(std::move(burn));
    }
    if (last) break;
  }
  result.day = SumUpDay(burns);
  return result;
}

}  // namespace pelmo::app
