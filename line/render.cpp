/*
 * Turns query results into the text the dashboard serves: JSON for the summary, tiles, strip and
 * unit history, and the Prometheus exposition for metrics. The builders append to a string by
 * hand, passing text through JsonString or Label and writing optional values as null in the JSON.
 * The current time comes in as an argument, so nothing here reads a clock. EpochSeconds turns a
 * record time into seconds, which MetricsText subtracts from now.
 */
#include "line/render.h"

#include <cstdio>
#include <ctime>

#include "line/lane_state.h"
#include "record/listing.h"

namespace pelmo::line {
namespace {

using record::JsonString;

// Ten significant digits with trailing zeros dropped: 29/30 becomes 0.9666666667 and 12.50 becomes
// 12.5. The longest result, with sign and exponent, is well under the 32 characters of the buffer.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

std::string CountsJson(const OutcomeCounts& counts) {
  std::string out = "{";
  // The opening brace alone makes the size 1, so the first member gets no comma and later ones do;
  // empty counts give {}.
  for (const auto& [outcome, n] : counts) out += (out.size() > 1 ? ", " : "") + JsonString(outcome) + ": " + std::to_string(n);
  return out + "}";
}

std::string RateJson(const Yield& y) { return y.rate() ? Number(*y.rate()) : "null"; }

// A label value as the exposition format wants it: backslash, quote and line feed escaped.
std::string Label(const std::string& v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<double> EpochSeconds(const std::string& t) {
  // YYYY-MM-DDTHH:MM:SS(.mmm)?(+|-)HH:MM
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  double fraction = 0;
  const auto dot = t.find('.', 19);
  std::string rest = t.size() > 19 ? t.substr(19) : "";
  if (dot == 19) {
    const auto end = t.find_first_of("+-Z", 20);
    // The slice keeps its leading dot, so strtod reads .345 as 0.345.
    fraction = std::strtod(t.substr(19, end - 19).c_str(), nullptr);
    rest = end == std::string::npos ? "" : t.substr(end);
  }
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  if (std::sscanf(rest.c_str(), "%c%2d:%2d", &sign, &oh, &om) != 3 || (sign != '+' && sign != '-')) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const double offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone and shift the
  // result.
  return static_cast<double>(timegm(&tm)) - offset + fraction;
}

std::string SummaryJson(const Summary& s) {
  std::string out = "{\"outcomes\": " + CountsJson(s.outcomes) + ", \"first_pass_yield\": " + RateJson(s.yield) +
                    ", \"units\": " + std::to_string(s.yield.units) + ", \"first_pass\": " + std::to_string(s.yield.firstPass) +
                    ", \"stations\": [";
  for (std::size_t i = 0; i < s.stations.size(); ++i) {
    const auto& st = s.stations[i];
    out += std::string(i ? ", " : "") + "{\"station\": " + JsonString(st.station) + ", \"outcomes\": " + CountsJson(st.outcomes) +
           ", \"first_pass_yield\": " + RateJson(st.yield) + "}";
  }
  return out + "]}";
}

std::string TilesJson(const std::vector<Tile>& tiles, double nowSeconds, int idleAfterS) {
  std::string out = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& t = tiles[i];
    // One call per tile supplies both the state and the idle minutes, so the two agree, and every
    // tile is judged against the same nowSeconds.
    const LaneNow now = StateOf(t, nowSeconds, idleAfterS);
    out += std::string(i ? ", " : "") + "{\"station\": " + JsonString(t.station) + ", \"lane\": " + std::to_string(t.lane) +
           ", \"name\": " + JsonString(t.name) + ", \"lane_name\": " + JsonString(t.laneName) +
           ", \"state\": " + JsonString(StateName(now.state)) + ", \"idle_minutes\": " + std::to_string(now.idleMinutes) +
           ", \"probe\": " + (t.probe ? JsonString(*t.probe) : "null") + ", \"last_outcome\": " + JsonString(t.lastOutcome) +
           ", \"last_serial\": " + std::to_string(t.lastSerial) + ", \"last_chip\": " + JsonString(t.lastChip) +
           ", \"last_time\": " + JsonString(t.lastTime) + ", \"beat_at\": " + JsonString(t.beatAt) + ", \"today\": " + CountsJson(t.today) +
           ", \"first_pass_yield\": " + RateJson(t.todayYield) + "}";
  }
  return out + "]";
}

// Without a target both target fields are null. With one, off_target is negative when the line is
// behind: 52 units in the last hour against 60 gives -8.
std::string StripJson(const LineStrip& s, std::optional<int> target) {
  return "{\"units_today\": " + std::to_string(s.unitsToday) + ", \"units_last_hour\": " + std::to_string(s.unitsLastHour) +
         ", \"first_pass_yield\": " + RateJson(s.yieldToday) + ", \"units\": " + std::to_string(s.yieldToday.units) +
         ", \"first_pass\": " + std::to_string(s.yieldToday.firstPass) + ", \"target_per_hour\": " +
         (target ? std::to_string(*target) : "null") + ", \"off_target\": " +
         (target ? std::to_string(s.unitsLastHour - *target) : "null") + "}";
}

std::string UnitsJson(const std::vector<UnitBurn>& burns) {
  std::string out = "{\"burns\": [";
  for (std::size_t i = 0; i < burns.size(); ++i) {
    // The entry must serialise to an object with at least one member, because the text inserted
    // below begins with a comma.
    std::string burn = record::JsonObject(burns[i].entry);
    std::string attempts = "[";
    for (std::size_t k = 0; k < burns[i].attempts.size(); ++k) {
      const auto& a = burns[i].attempts[k];
      attempts += std::string(k ? ", " : "") + "{\"image\": " + JsonString(a.image) + ", \"attempt\": " + std::to_string(a.attempt) +
                  ", \"started_at\": " + JsonString(a.startedAt) + ", \"duration_ms\": " + std::to_string(a.durationMs) +
                  ", \"result\": " + JsonString(a.result) + ", \"error_line\": " + JsonString(a.errorLine) + "}";
    }
    // The burn object closes with "}": its attempts go in just before.
    burn.insert(burn.rfind('}'), ", \"attempts_detail\": " + attempts + "]");
    out += std::string(i ? ", " : "") + burn;
  }
  return out + "]}";
}

std::string MetricsText(const MetricsData& m, std::chrono::system_clock::time_point now) {
  std::string out;
  out += "# HELP pelmo_units_total Burns in the production record by station, lane, model and outcome.\n"
         "# TYPE pelmo_units_total counter\n";
  for (const auto& u : m.units) {
    out += "pelmo_units_total{station=\"" + Label(u.station) + "\",lane=\"" + std::to_string(u.lane) + "\",model=\"" +
           Label(u.model) + "\",outcome=\"" + Label(u.outcome) + "\"} " + std::to_string(u.count) + "\n";
  }
  out += "# HELP pelmo_cycle_seconds Time from the press to the end of a burn, per station.\n"
         "# TYPE pelmo_cycle_seconds histogram\n";
  for (const auto& c : m.cycles) {
    const std::string st = "station=\"" + Label(c.station) + "\"";
    // Bucket i is paired with bound i, so buckets must not outnumber kCycleBuckets. The counts are
    // written as they come, and Prometheus expects each to include the smaller buckets: cycles of
    // 3 and 8 s against bounds 5 and 10 are 1 and 2, not 1 and 1.
    for (std::size_t i = 0; i < c.buckets.size(); ++i) {
      out += "pelmo_cycle_seconds_bucket{" + st + ",le=\"" + Number(kCycleBuckets[i]) + "\"} " + std::to_string(c.buckets[i]) + "\n";
    }
    // The +Inf bucket takes the total count, so it also covers cycles longer than the last bound
    // and matches the _count line, as a histogram needs.
    out += "pelmo_cycle_seconds_bucket{" + st + ",le=\"+Inf\"} " + std::to_string(c.count) + "\n";
    out += "pelmo_cycle_seconds_sum{" + st + "} " + Number(c.sum) + "\n";
    out += "pelmo_cycle_seconds_count{" + st + "} " + std::to_string(c.count) + "\n";
  }
  out += "# HELP pelmo_attempts_total Flash loader runs by station, lane, image and result.\n"
         "# TYPE pelmo_attempts_total counter\n";
  for (const auto& a : m.attempts) {
    out += "pelmo_attempts_total{station=\"" + Label(a.station) + "\",lane=\"" + std::to_string(a.lane) + "\",image=\"" +
           Label(a.image) + "\",result=\"" + Label(a.result) + "\"} " + std::to_string(a.count) + "\n";
  }
  out += "# HELP pelmo_serials_remaining Serials of the range above the highest one bound to a chip or reserved.\n"
         "# TYPE pelmo_serials_remaining gauge\n"
         "pelmo_serials_remaining " + std::to_string(m.serialsRemaining) + "\n";
  out += "# HELP pelmo_serials_reserved Serials held by a station that no chip is bound to yet.\n"
         "# TYPE pelmo_serials_reserved gauge\n"
         "pelmo_serials_reserved " + std::to_string(m.serialsReserved) + "\n";
  out += "# HELP pelmo_newest_row_age_seconds Seconds since the newest burn of each station started.\n"
         "# TYPE pelmo_newest_row_age_seconds gauge\n";
  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  for (const auto& n : m.newest) {
    const auto at = EpochSeconds(n.time);
    // A station whose time cannot be parsed gets no sample; an age of 0 would look like a burn
    // that has just started.
    if (!at) continue;
    // A burn time ahead of this clock would give a negative age, so it is held at 0.
    out += "pelmo_newest_row_age_seconds{station=\"" + Label(n.station) + "\"} " + Number(std::max(0.0, nowSeconds - *at)) + "\n";
  }
  return out;
}

}  // namespace pelmo::line
