// Local wall-clock time (see clock.hpp).
#include "orlith/core/clock.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace orlith::clock {
namespace {

constexpr std::int64_t kUsPerDay = 86400LL * 1000000LL;
// date(1970, 1, 1).toordinal()
constexpr std::int64_t kUnixEpochOrdinal = 719163;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so February ends the year and its leap day falls last; January
  // and February belong to the year before. For example, 1970-01-01 becomes year 1969, giving era
  // 4, yoe 369, doy 306, doe 135080 and 0 days.
  y -= m <= 2;
  // Floors the division for negative years, so yoe always lies in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, with March as month 0; each run of five months spans 153
  // days.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 puts 1970-01-01 at 0, as the worked example shows.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, int& y, int& m, int& d) noexcept {
  // Reverses days_from_civil: it shifts to the March-based count, then splits the count into a
  // 400-year era and the year, day and month within it.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the calendar year after the March-based one.
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

LocalDateTime LocalDateTime::now() {
  timespec ts{};
  // Uses the system's real-time clock, broken down in the local time zone.
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  localtime_r(&secs, &local);
  LocalDateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  // A leap second reads as :59, as in Python.
  t.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  t.microsecond = static_cast<int>(ts.tv_nsec / 1000);  // rounded down, as Python does
  return t;
}

std::string LocalDateTime::isoformat() const {
  char buf[48];
  int n;
  // The fraction is written only when it is nonzero, so a whole second prints without ".000000".
  if (microsecond != 0)
    n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", year, month, day, hour, minute,
                      second, microsecond);
  else
    n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                      second);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::int64_t LocalDateTime::toordinal() const noexcept {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochOrdinal;
}

std::int64_t LocalDateTime::total_microseconds() const noexcept {
  // Ordinal 1 (0001-01-01) counts as 0, so midnight of any day is (ordinal - 1) * kUsPerDay.
  return (toordinal() - 1) * kUsPerDay + ((hour * 3600LL + minute * 60LL + second) * 1000000LL) + microsecond;
}

LocalDateTime LocalDateTime::plus(std::int64_t days, std::int64_t seconds, std::int64_t microseconds) const {
  // The sum is taken in 128 bits, so large day or second offsets cannot overflow before the range
  // check.
  __int128 total = static_cast<__int128>(total_microseconds()) + static_cast<__int128>(days) * kUsPerDay +
                   static_cast<__int128>(seconds) * 1000000 + microseconds;
  // datetime.max is 9999-12-31T23:59:59.999999
  const __int128 max_total =
      static_cast<__int128>(days_from_civil(9999, 12, 31) + kUnixEpochOrdinal) * kUsPerDay - 1;
  // Any result before 0001-01-01T00:00:00 or after the maximum throws instead of wrapping.
  if (total < 0 || total > max_total) throw std::overflow_error("date value out of range");
  auto t64 = static_cast<std::int64_t>(total);
  // t64 is non-negative here, so division and remainder split it cleanly into a day and a time
  // within it.
  std::int64_t ord = t64 / kUsPerDay + 1;
  std::int64_t rem = t64 % kUsPerDay;
  LocalDateTime r;
  civil_from_days(ord - kUnixEpochOrdinal, r.year, r.month, r.day);
  r.microsecond = static_cast<int>(rem % 1000000);
  std::int64_t secs = rem / 1000000;
  r.second = static_cast<int>(secs % 60);
  r.minute = static_cast<int>((secs / 60) % 60);
  // rem is below one day, so the hour is at most 23.
  r.hour = static_cast<int>(secs / 3600);
  return r;
}

std::string now_iso() { return LocalDateTime::now().isoformat(); }

}  // namespace orlith::clock
