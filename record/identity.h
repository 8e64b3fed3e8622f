#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::record {

/// A random version 4 UUID in lower-case text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from
/// the kernel's random source; empty only when that cannot be read.
[[nodiscard]] std::string NewUuid();

/// `time` in local time with milliseconds and the UTC offset: "2026-12-17T10:01:02.345+01:00".
[[nodiscard]] std::string FormatLocalTime(std::chrono::system_clock::time_point time);

/// A recorded time as an operator reads it, the recording station's wall clock to the second:
/// "2026-12-17T10:01:02.345+01:00" is "2026-12-17 10:01:02". Other texts are returned as they are.
[[nodiscard]] std::string WallClockText(const std::string& recorded);

/// The local date of `time`: "2026-12-17".
[[nodiscard]] std::string LocalDate(std::chrono::system_clock::time_point time);

/// True for a text of the form "YYYY-MM-DD" naming a real date.
[[nodiscard]] bool IsDateText(const std::string& text);

/// Milliseconds since 1970 of an ISO 8601 time with its UTC offset, as the record stores times:
/// "2026-12-17T10:01:02.345+01:00", seconds and their fraction optional, "Z" for UTC. Nothing for
/// a text that is no such time (a date alone, a time without offset, "yesterday" ...).
[[nodiscard]] std::optional<std::int64_t> InstantMs(std::string_view text);

/// The instant that starts the local day `date` ("YYYY-MM-DD"); nothing for a text that is no date.
[[nodiscard]] std::optional<std::int64_t> LocalDayStartMs(const std::string& date);

/// The instant a "since" names: a date is the start of that local day, a date-time carries its
/// offset. Nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> SinceMs(const std::string& text);

/// An instant as UTC wall-clock text without offset: "2026-12-17T09:01:02".
[[nodiscard]] std::string UtcWallText(std::int64_t ms);

/// Bounds on the stored text of record times from the instant `ms` on (TextBelow: every such
/// text sorts at or after it) or before it (TextAbove: every such text sorts before it). Record
/// times carry their station's offset, within 14 hours of UTC: a day either side covers them all,
/// so a time index narrows rows by these bounds without leaving one out.
[[nodiscard]] std::string TextBelow(std::int64_t ms);
[[nodiscard]] std::string TextAbove(std::int64_t ms);

/// How the record names a station: host name + ":" + station folder.
[[nodiscard]] std::string StationName(const std::string& stationDir);

/// The name of the system account the program runs as; its number when it has no name.
[[nodiscard]] std::string OsUserName();

}  // namespace pelmo::record
