// UTC time for records, with a seam for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace olva {

using TimePoint = std::chrono::system_clock::time_point;

// The current time; tests may replace the clock.
TimePoint now();
void set_clock_for_tests(std::function<TimePoint()> clock);  // empty: the real clock

struct ClockFields {
  int year, month, day, hour, minute, second;
  std::int64_t microsecond;
};
ClockFields utc_fields(TimePoint time);
// The same in the system's local time zone (for names a user reads).
ClockFields local_fields(TimePoint time);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the fraction (microseconds) left out
// when it is zero.
std::string timestamp(TimePoint time);

}  // namespace olva
