// Local wall-clock time with Python's datetime text forms.
#pragma once

#include <cstdint>
#include <string>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace clock {

// A naive local date-time (Python's datetime without tzinfo). Arithmetic is on
// the wall clock, as naive datetime - timedelta: no DST adjustment.
struct LocalDateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;

  // datetime.now(): one reading of the clock in the local time zone.
  static LocalDateTime now();

  // datetime.isoformat(): "YYYY-MM-DDTHH:MM:SS[.ffffff]", the fraction left
  // out when the microseconds are zero.
  std::string isoformat() const;

  // self + timedelta(days, seconds, microseconds); throws std::overflow_error
  // ("date value out of range") outside years 1..9999.
  LocalDateTime plus(std::int64_t days, std::int64_t seconds = 0, std::int64_t microseconds = 0) const;
  LocalDateTime minus_days(std::int64_t days) const { return plus(-days); }
  LocalDateTime minus_hours(std::int64_t hours) const { return plus(0, -hours * 3600); }

  // Days since 0001-01-01 plus one (date.toordinal()).
  std::int64_t toordinal() const noexcept;
  // Microseconds since 0001-01-01T00:00:00 (for ordering and differences).
  std::int64_t total_microseconds() const noexcept;

  friend bool operator==(const LocalDateTime& a, const LocalDateTime& b) noexcept {
    return a.total_microseconds() == b.total_microseconds();
  }
  friend bool operator<(const LocalDateTime& a, const LocalDateTime& b) noexcept {
    return a.total_microseconds() < b.total_microseconds();
  }
};

// datetime.now().isoformat()
std::string now_iso();

}  // namespace clock
}  // namespace orlith
