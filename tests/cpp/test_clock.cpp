// Local date-times: arithmetic at the ends of the calendar and of int64,
// and the isoformat text.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <doctest/doctest.h>

#include "orlith/core/clock.hpp"

namespace clock_ = orlith::clock;

TEST_CASE("date-time arithmetic stays in years 1 to 9999, whatever the amounts") {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The last microsecond of 2024-02-28, so adding one microsecond lands on the leap day.
  const clock_::LocalDateTime t{2024, 2, 28, 23, 59, 59, 999999};
  struct Case {
    std::int64_t days, seconds, micros;
    const char* iso;  // nullptr: out of range
  };
  // 2913115 days reach 9999-12-31 and one microsecond more overflows; -738943 days reach year 1
  // and one day less overflows; amounts at the int64 limits must throw, not wrap; the fraction is
  // left out when it is zero.
  const Case cases[] = {
      {0, 0, 1, "2024-02-29T00:00:00"},
      {1, 0, 1, "2024-03-01T00:00:00"},
      {-365, 0, 0, "2023-02-28T23:59:59.999999"},
      {0, -86400 * 2, 0, "2024-02-26T23:59:59.999999"},
      {2913115, 0, 0, "9999-12-31T23:59:59.999999"},
      {2913115, 0, 1, nullptr},
      {-738943, 0, 0, "0001-01-01T23:59:59.999999"},
      {-738944, 0, 0, nullptr},
      {kMax, 0, 0, nullptr},
      {kMin, 0, 0, nullptr},
      {0, kMax, kMax, nullptr},
      {0, kMin, kMin, nullptr},
      {kMax, kMin, kMax, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.days);
    CAPTURE(c.seconds);
    CAPTURE(c.micros);
    if (c.iso) {
      CHECK(t.plus(c.days, c.seconds, c.micros).isoformat() == c.iso);
    } else {
      CHECK_THROWS_WITH_AS(t.plus(c.days, c.seconds, c.micros), "date value out of range",
                           std::overflow_error);
    }
  }
  // Midnight of 0001-01-01 is ordinal 1 and 0 total microseconds; one microsecond earlier throws.
  const clock_::LocalDateTime first{1, 1, 1, 0, 0, 0, 0};
  CHECK(first.toordinal() == 1);
  CHECK(first.total_microseconds() == 0);
  CHECK(first.isoformat() == "0001-01-01T00:00:00");
  CHECK(first.minus_days(1 - 1).isoformat() == "0001-01-01T00:00:00");
  CHECK_THROWS_AS(first.plus(0, 0, -1), std::overflow_error);
  // now_iso gives at least the 19 characters of YYYY-MM-DDTHH:MM:SS.
  CHECK(clock_::now_iso().size() >= 19);
}
