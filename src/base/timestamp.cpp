/*
 * Supplies the current time through a replaceable clock and turns time points into calendar fields
 * and text. Reading and replacing the clock share one function object behind a mutex, while the
 * conversions keep no state of their own; the text form is built from the UTC fields.
 */
#include "base/timestamp.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace olva {
namespace {

struct Clock {
  std::mutex lock;
  std::function<TimePoint()> replacement;
};

// Never destroyed, on purpose: a detached thread (the statistics sender)
// may still read the time while the process exits and destroys its statics.
Clock& clock() {
  static Clock* const instance = new Clock;
  return *instance;
}

}  // namespace

TimePoint now() {
  Clock& state = clock();
  {
    std::lock_guard guard(state.lock);
    // The replacement runs with the lock held, so it must not itself call now() or
    // set_clock_for_tests(): the mutex is not recursive.
    if (state.replacement) return state.replacement();
  }
  return std::chrono::system_clock::now();
}

void set_clock_for_tests(std::function<TimePoint()> clock_function) {
  Clock& state = clock();
  std::lock_guard guard(state.lock);
  state.replacement = std::move(clock_function);
}

ClockFields utc_fields(TimePoint time) {
  using namespace std::chrono;
  // Rounds towards the past, so the time of day is never negative: one second before the epoch
  // gives 1969-12-31 and 23:59:59.
  const auto day_start = floor<days>(time);
  const year_month_day date{day_start};
  const auto micros = duration_cast<microseconds>(time - day_start);
  const hh_mm_ss clock{floor<seconds>(micros)};
  return ClockFields{static_cast<int>(date.year()),
                     static_cast<int>(static_cast<unsigned>(date.month())),
                     static_cast<int>(static_cast<unsigned>(date.day())),
                     static_cast<int>(clock.hours().count()),
                     static_cast<int>(clock.minutes().count()),
                     static_cast<int>(clock.seconds().count()),
                     (micros % seconds(1)).count()};
}

ClockFields local_fields(TimePoint time) {
  using namespace std::chrono;
  // Floored before the conversion so that these seconds and the microseconds below split the time
  // at the same point, also before 1970.
  const std::time_t seconds_since_epoch = system_clock::to_time_t(floor<seconds>(time));
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds_since_epoch);
#else
  localtime_r(&seconds_since_epoch, &local);
#endif
  const auto micros = duration_cast<microseconds>(time - floor<seconds>(time));
  return ClockFields{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min,         local.tm_sec,     micros.count()};
}

std::string timestamp(TimePoint time) {
  const ClockFields f = utc_fields(time);
  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month,
                        f.day, f.hour, f.minute, f.second);
  if (f.microsecond != 0) {
    // Padded to six digits, as 5 microseconds must read ".000005".
    n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(f.microsecond));
  }
  return std::string(buffer, static_cast<std::size_t>(n)) + "+00:00";
}

}  // namespace olva
