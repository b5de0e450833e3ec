/*
 * Checks how a time point becomes text and calendar fields, in UTC and in local time, and how
 * tests can replace the clock behind now(). Inputs are a calendar date plus a time of day, so they
 * can be compared with the expected text by eye. The local-time and clock tests change state
 * shared by the whole process and have to put it back before they end.
 */
#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support/scoped_environment.h"

namespace olva {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TimePoint at(year_month_day date, system_clock::duration since_midnight) {
  return TimePoint(sys_days(date)) + since_midnight;
}

TEST(Timestamp, Formats) {
  struct Case {
    TimePoint time;
    const char* expected;
  };
  const auto morning = 9h + 15min + 2s;
  // The fraction has six digits or is left out when no whole microsecond remains. Half a second
  // before 1970 has to round down to second 59 and keep .500000, which cutting towards zero would
  // get wrong.
  for (const auto& c : std::vector<Case>{
           {at(2025y / January / 31, morning + 123456us), "2025-01-31T09:15:02.123456+00:00"},
           {at(2025y / January / 31, morning), "2025-01-31T09:15:02+00:00"},
           {at(2025y / January / 31, morning + 1us), "2025-01-31T09:15:02.000001+00:00"},
           {at(2025y / January / 31, morning + 500ms), "2025-01-31T09:15:02.500000+00:00"},
           // Finer than a microsecond is cut off, not rounded up; what is left decides the
           // fraction.
           {at(2025y / January / 31, morning + 123456789ns), "2025-01-31T09:15:02.123456+00:00"},
           {at(2025y / January / 31, morning + 999ns), "2025-01-31T09:15:02+00:00"},
           {at(2024y / February / 29, 23h + 59min + 59s + 999999us),
            "2024-02-29T23:59:59.999999+00:00"},
           {TimePoint{}, "1970-01-01T00:00:00+00:00"},
           {TimePoint{} - 500ms, "1969-12-31T23:59:59.500000+00:00"},
           {at(2100y / March / 1, 23h), "2100-03-01T23:00:00+00:00"},
       }) {
    EXPECT_EQ(timestamp(c.time), c.expected);
  }
}

TEST(Timestamp, UtcFields) {
  const ClockFields f = utc_fields(at(2025y / March / 4, 5h + 6min + 7s + 89us));
  EXPECT_EQ(f.year, 2025);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 4);
  EXPECT_EQ(f.hour, 5);
  EXPECT_EQ(f.minute, 6);
  EXPECT_EQ(f.second, 7);
  EXPECT_EQ(f.microsecond, 89);
}

TEST(Timestamp, LocalFieldsFollowTheTimeZone) {
  // Two hours east of UTC: 23:30 UTC on the last day of a year is already
  // the next year locally.
  ClockFields f{};
  {
    // POSIX counts the offset westwards, so -2 means two hours east of UTC.
    test::ScopedEnvironment zone{{{"TZ", "XXX-2"}}};
    // Makes the C library read TZ again; the second call, after the block, does so once the scoped
    // setting has ended.
    tzset();
    f = local_fields(at(2024y / December / 31, 23h + 30min + 15s + 7us));
  }
  tzset();
  EXPECT_EQ(f.year, 2025);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.hour, 1);
  EXPECT_EQ(f.minute, 30);
  EXPECT_EQ(f.second, 15);
  EXPECT_EQ(f.microsecond, 7);
}

TEST(Clock, TestsCanReplaceAndRestoreIt) {
  const TimePoint fixed = at(2025y / January / 31, 9h);
  set_clock_for_tests([fixed] { return fixed; });
  EXPECT_EQ(now(), fixed);
  EXPECT_EQ(timestamp(now()), "2025-01-31T09:00:00+00:00");

  // An empty function brings the real clock back; otherwise later tests in this process would
  // still see the fixed time.
  set_clock_for_tests({});
  const auto before = system_clock::now();
  const auto current = now();
  EXPECT_GE(current, before);
  EXPECT_LT(current - before, 10s);
}

}  // namespace
}  // namespace olva
