/*
 * Produces the texts that identify and date a record (random UUIDs, station and user names, local
 * times with their UTC offset) and turns time texts back into milliseconds since 1970.
 * FormatLocalTime writes the form that InstantMs parses; WallClockText and SinceMs rely on that
 * parser, and LocalDayStartMs takes only what IsDateText accepts. TextBelow and TextAbove go the
 * other way, from an instant to texts that bound it. The functions share no state of their own,
 * and a failure shows in the result: an empty text, no value, or a fallback.
 */
#include "record/identity.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace pelmo::record {

std::string NewUuid() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // May deliver fewer bytes than asked, so each round continues behind those already there; a
    // signal only repeats the round.
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  // The upper bits are replaced and the random lower ones kept: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch());
  // Floor, so that times before 1970 still get a millisecond part of 0-999.
  auto secs = duration_cast<seconds>(ms);
  // The cast cuts towards zero: -1 ms gives 0 s, corrected here to -1 s, which leaves 999 ms.
  if (secs > ms) secs -= seconds(1);
  const auto milli = (ms - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  const long offset = local.tm_gmtoff;
  // The sign is printed on its own, since the hours alone would lose it: -1800 s gives "-00:30".
  const long absOffset = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(milli), offset < 0 ? '-' : '+', absOffset / 3600,
                (absOffset % 3600) / 60);
  return text;
}

std::string LocalDate(std::chrono::system_clock::time_point time) {
  return FormatLocalTime(time).substr(0, 10);
}

std::string WallClockText(const std::string& recorded) {
  // The length is tested before position 10 is read. The clock time stays as recorded, without
  // conversion to the reader's zone: "2024-05-01T08:30:15.250+02:00" shows as "2024-05-01
  // 08:30:15".
  if (recorded.size() < 19 || recorded[10] != 'T' || !InstantMs(recorded)) return recorded;
  std::string shown = recorded.substr(0, 19);
  shown[10] = ' ';
  return shown;
}

bool IsDateText(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Must come before the std::stoi calls, which throw on a text without digits.
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int y = std::stoi(text.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}.ok();
}

namespace {

// The number of `digits` digits at `at`; nothing when one of them is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int n = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

std::int64_t DaysSinceEpoch(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}.time_since_epoch().count();
}

}  // namespace

std::optional<std::int64_t> InstantMs(std::string_view t) {
  const auto year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  const auto hour = Digits(t, 11, 2), minute = Digits(t, 14, 2);
  // At least 17 characters, so that t[16], where the seconds or the zone begin, can be read below.
  if (!year || !month || !day || !hour || !minute || t.size() < 17 || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
      t[13] != ':') {
    return std::nullopt;
  }
  if (!std::chrono::year_month_day{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                   std::chrono::day{static_cast<unsigned>(*day)}}
           .ok() ||
      *hour > 23 || *minute > 59) {
    return std::nullopt;
  }
  std::size_t at = 16;
  int second = 0;
  std::int64_t milli = 0;
  if (t[at] == ':') {
    const auto s = Digits(t, at + 1, 2);
    if (!s || *s > 59) return std::nullopt;
    second = *s;
    at += 3;
    if (at < t.size() && t[at] == '.') {
      std::size_t end = ++at;
      while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
      if (end == at) return std::nullopt;
      // Milliseconds: the first three digits of the fraction, the rest cut off.
      for (std::size_t i = 0; i < 3; ++i) milli = milli * 10 + (at + i < end ? t[at + i] - '0' : 0);
      at = end;
    }
  }
  std::int64_t offsetMinutes = 0;
  if (at + 1 == t.size() && t[at] == 'Z') {
    offsetMinutes = 0;
  } else {
    const auto oh = Digits(t, at + 1, 2), om = Digits(t, at + 4, 2);
    // The exact length is tested first, which keeps t[at] and t[at + 3] inside the text; a time
    // without a zone is refused.
    if (at + 6 != t.size() || (t[at] != '+' && t[at] != '-') || t[at + 3] != ':' || !oh || !om || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (t[at] == '-' ? -1 : 1) * (*oh * 60 + *om);
  }
  const std::int64_t days = DaysSinceEpoch(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted to reach UTC: "1970-01-02T01:00:00.5+01:00" gives 86400 + 3600 - 3600
  // = 86400 s, and with the fraction 86400500 ms.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + milli;
}

std::optional<std::int64_t> LocalDayStartMs(const std::string& date) {
  if (!IsDateText(date)) return std::nullopt;
  std::tm local{};
  local.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  local.tm_mday = std::stoi(date.substr(8, 2));
  local.tm_isdst = -1;  // the zone's rules decide whether that day starts in summer time
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

std::optional<std::int64_t> SinceMs(const std::string& text) {
  // The length alone decides, as InstantMs accepts nothing shorter than 17 characters.
  if (text.size() == 10) return LocalDayStartMs(text);
  return InstantMs(text);
}

std::string UtcWallText(std::int64_t ms) {
  // Rounds down below zero too: -1 ms becomes second -1, not 0.
  const std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

namespace {
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
}  // namespace

// A recorded text shows local time, up to 23:59 away from UTC in what InstantMs accepts, so a
// whole day's margin makes plain text comparison sound as a coarse bound.
// "2024-05-01T00:30:00+02:00" is 22:30 UTC the day before and sorts between 2024-04-29T22:30:00
// and 2024-05-01T22:30:00.
std::string TextBelow(std::int64_t ms) { return UtcWallText(ms - kDayMs); }

std::string TextAbove(std::int64_t ms) { return UtcWallText(ms + kDayMs); }

std::string StationName(const std::string& stationDir) {
  char host[256] = {};
  // Without a host name the result is ":" and the directory.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + stationDir;
}

std::string OsUserName() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, hence both tests. The name lies in `buf`
  // and is copied into the returned string before `buf` goes.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace pelmo::record
