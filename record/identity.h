#pragma once

#include <chrono>
#include <string>

namespace pelmo::record {

/// A random version 4 UUID in lower-case text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from
/// the kernel's random source; empty only when that cannot be read.
[[nodiscard]] std::string NewUuid();

/// `time` in local time with milliseconds and the UTC offset: "2026-12-17T10:01:02.345+01:00".
[[nodiscard]] std::string FormatLocalTime(std::chrono::system_clock::time_point time);

/// The local date of `time`: "2026-12-17".
[[nodiscard]] std::string LocalDate(std::chrono::system_clock::time_point time);

/// True for a text of the form "YYYY-MM-DD" naming a real date.
[[nodiscard]] bool IsDateText(const std::string& text);

/// How the record names a station: host name + ":" + station folder.
[[nodiscard]] std::string StationName(const std::string& stationDir);

/// The name of the system account the program runs as; its number when it has no name.
[[nodiscard]] std::string OsUserName();

}  // namespace pelmo::record
