#include "base/timestamp.h"

#include <cstdio>
#include <mutex>

namespace olva {
namespace {

std::mutex clock_mutex;
std::function<TimePoint()> test_clock;

}  // namespace

TimePoint now() {
  {
    std::lock_guard lock(clock_mutex);
    if (test_clock) return test_clock();
  }
  return std::chrono::system_clock::now();
}

void set_clock_for_tests(std::function<TimePoint()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

UtcFields utc_fields(TimePoint time) {
  using namespace std::chrono;
  const auto day_start = floor<days>(time);
  const year_month_day date{day_start};
  const auto micros = duration_cast<microseconds>(time - day_start);
  const hh_mm_ss clock{floor<seconds>(micros)};
  return UtcFields{static_cast<int>(date.year()),
                   static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())),
                   static_cast<int>(clock.hours().count()),
                   static_cast<int>(clock.minutes().count()),
                   static_cast<int>(clock.seconds().count()),
                   (micros % seconds(1)).count()};
}

std::string timestamp(TimePoint time) {
  const UtcFields f = utc_fields(time);
  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month,
                        f.day, f.hour, f.minute, f.second);
  if (f.microsecond != 0) {
    n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(f.microsecond));
  }
  return std::string(buffer, static_cast<std::size_t>(n)) + "+00:00";
}

}  // namespace olva
