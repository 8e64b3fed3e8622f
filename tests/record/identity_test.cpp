// The texts that identify a burn: its UUID, its times, its station and user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <ctime>
#include <regex>
#include <set>

#include "record/identity.h"

namespace pelmo::record {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (m_old) setenv("TZ", m_old->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> m_old;
};

TEST(Identity, UuidsAreVersion4AndDoNotRepeat) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto u = NewUuid();
    ASSERT_TRUE(std::regex_match(u, v4)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Identity, LocalTimeCarriesMillisecondsAndTheOffsetInForce) {
  using std::chrono::milliseconds;
  const struct {
    const char* tz;  // POSIX rules, so no time-zone database is needed
    std::int64_t epochMs;
    const char* text;
  } cases[] = {
      {"UTC0", 1797501662345, "2026-12-17T10:01:02.345+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1797501662345, "2026-12-17T11:01:02.345+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782950399999, "2026-07-02T01:59:59.999+02:00"},
      {"NST3:30", 1797501662345, "2026-12-17T06:31:02.345-03:30"},
      {"UTC0", 1797501662000, "2026-12-17T10:01:02.000+00:00"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    const std::chrono::system_clock::time_point t{milliseconds(c.epochMs)};
    EXPECT_EQ(FormatLocalTime(t), c.text) << c.tz;
    EXPECT_EQ(LocalDate(t), std::string(c.text).substr(0, 10)) << c.tz;
  }
}

TEST(Identity, DateTextsMustNameARealDay) {
  for (const char* good : {"2026-12-17", "2028-02-29", "2000-01-01"}) EXPECT_TRUE(IsDateText(good)) << good;
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-12-32", "2026-1-17", "17.12.2026", "2026-12-17T10",
                          "", "abcd-ef-gh"}) {
    EXPECT_FALSE(IsDateText(bad)) << bad;
  }
}

TEST(Identity, WallClockTextShowsARecordedTimeToTheSecond) {
  const struct {
    const char* recorded;
    const char* shown;
  } cases[] = {
      {"2026-12-17T10:01:02.345+01:00", "2026-12-17 10:01:02"},
      {"2026-12-17T23:59:59Z", "2026-12-17 23:59:59"},
      {"2026-12-17", "2026-12-17"},                    // not a recorded time: as it is
      {"2026-12-17T10:01:02", "2026-12-17T10:01:02"},  // no offset: not a recorded time
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WallClockText(c.recorded), c.shown) << c.recorded;
}

TEST(Identity, StationNameIsHostColonFolder) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(StationName("/opt/pelmo/"), std::string(host) + ":/opt/pelmo/");
  EXPECT_FALSE(OsUserName().empty());
}

}  // namespace
}  // namespace pelmo::record
