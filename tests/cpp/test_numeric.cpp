// Number and list rules: rounding at ties and at the ends of the range,
// and int64 arithmetic that must never overflow.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/numeric.hpp"
#include "orlith/core/vectors.hpp"

#include "support.hpp"

namespace num = orlith::num;
using orlith::testing::bits_of;

namespace {
constexpr std::int64_t kMin = orlith::testing::kInt64Min;
constexpr std::int64_t kMax = orlith::testing::kInt64Max;
}  // namespace

// Each result is compared by its bits, so -0.0 and 0.0 differ: -0.00025 must keep its sign as
// -0.0, while 5e-324 rounds to +0.0. Ties are judged on the double's exact value, not on its
// decimal spelling, which is why 0.0005 goes up to 0.001 but 1.0005 comes down to 1.0.
TEST_CASE("round3 rounds the exact binary value") {
  struct Case {
    double x, expected;
  };
  const Case cases[] = {
      {2.675, 2.675},
      {0.0005, 0.001},
      {0.0015, 0.002},
      {1.0005, 1.0},
      {0.0025, 0.003},
      {-0.00025, -0.0},
      {-0.0004, -0.0},
      {1000000000.0005, 1000000000.0},
      {123456789.1235, 123456789.124},
      {2.0004999999999997, 2.0},
      {999999999.9995, 1000000000.0},
      {1e300, 1e300},
      {5e-324, 0.0},
      {1.0000000000000002e16, 1.0000000000000002e16},
      {1.7976931348623157e308, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    CAPTURE(c.x);
    const double got = num::round3(c.x);
    CHECK(bits_of(got) == bits_of(c.expected));
  }
  // NaN passes through as NaN, and an infinity comes back unchanged.
  CHECK(std::isnan(num::round3(std::nan(""))));
  CHECK(num::round3(-HUGE_VAL) == -HUGE_VAL);
}

// Results clamp to the int64 range instead of wrapping: kMin * -1 gives kMax, and -3 * kMax gives
// kMin because the true product is negative. A sum that fits, such as kMax + kMin = -1, stays
// exact.
TEST_CASE("saturating sums and products at the ends of int64") {
  struct Case {
    std::int64_t a, b, sum, product;
  };
  const Case cases[] = {
      {kMax, 1, kMax, kMax},
      {kMin, -1, kMin, kMax},
      {kMin, kMin, kMin, kMax},
      {kMax, kMin, -1, kMin},
      {kMin, 1, kMin + 1, kMin},
      {3, -4, -1, -12},
      {kMax / 2 + 1, 2, kMax / 2 + 3, kMax},
      {-3, kMax, kMax - 3, kMin},
  };
  for (const Case& c : cases) {
    CAPTURE(c.a);
    CAPTURE(c.b);
    CHECK(num::sat_add(c.a, c.b) == c.sum);
    CHECK(num::sat_mul(c.a, c.b) == c.product);
  }
}

// The bounds follow Python slicing: a negative index counts from len, both ends clamp to [0, len],
// and end never falls below begin. With len 5, start -2 gives 3, and start 4 with stop 2 gives the
// empty 4..4.
TEST_CASE("slice bounds follow list[start:stop] for any int64") {
  struct Case {
    std::size_t len;
    std::int64_t start, stop;
    std::size_t begin, end;
  };
  const Case cases[] = {
      {5, kMin, kMax, 0, 5}, {5, kMax, kMin, 5, 5}, {5, -2, kMax, 3, 5}, {5, 1, -1, 1, 4},
      {5, 4, 2, 4, 4},       {0, kMin, kMax, 0, 0}, {5, -5, -6, 0, 0},   {5, kMin, -4, 0, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.start);
    CAPTURE(c.stop);
    const num::Bounds b = num::slice_bounds(c.len, c.start, c.stop);
    CHECK(b.begin == c.begin);
    CHECK(b.end == c.end);
  }
  // first_n(len, n) acts as list[:n]: with len 5, n = -2 keeps 3.
  CHECK(num::first_n(5, kMin) == 0);
  CHECK(num::first_n(5, -2) == 3);
  CHECK(num::first_n(5, kMax) == 5);
}

// Equal keys keep their input order, so the two 0.9 keys come out as 1 then 4. A NaN key makes the
// ranking return false and leaves order as the identity 0, 1, 2.
TEST_CASE("ranking is stable, highest first, and gives way on NaN") {
  const double keys[] = {0.5, 0.9, 0.5, -HUGE_VAL, 0.9, HUGE_VAL};
  std::vector<std::size_t> order;
  REQUIRE(num::rank_descending(keys, 6, order));
  CHECK(order == std::vector<std::size_t>{5, 1, 4, 0, 2, 3});
  const double with_nan[] = {0.1, std::nan(""), 0.2};
  CHECK_FALSE(num::rank_descending(with_nan, 3, order));
  CHECK(order == std::vector<std::size_t>{0, 1, 2});
  CHECK(num::rank_descending(keys, 0, order));
  CHECK(order.empty());
}

TEST_CASE("vector sums run left to right") {
  // An order other than left to right (or a fused multiply-add) changes
  // these sums.
  const double a[] = {1e16, 1.0, -1e16, 1.0};
  const double b[] = {1.0, 1.0, 1.0, 1.0};
  // 1e16 + 1 rounds back to 1e16 because doubles there lie 2 apart, so the running sum goes 1e16,
  // 1e16, 0, 1 and ends at exactly 1.0.
  CHECK(orlith::vec::dot(a, b, 4) == 1.0);
  const double c[] = {0.1, 0.2, 0.3};
  const double d[] = {0.3, 0.2, 0.1};
  CHECK(bits_of(orlith::vec::dot(c, d, 3)) == bits_of(0.1 * 0.3 + 0.2 * 0.2 + 0.3 * 0.1));
  const double zero[] = {0.0, 0.0};
  // Zero vectors and a length of 0 give a cosine of 0.0 instead of a division by zero, while a NaN
  // input still yields NaN.
  CHECK(orlith::vec::cosine(zero, zero, 2) == 0.0);
  CHECK(orlith::vec::cosine(a, b, 0) == 0.0);
  const double nan_v[] = {std::nan(""), 1.0};
  CHECK(std::isnan(orlith::vec::cosine(nan_v, zero, 2)));
  double unit[] = {3.0, 4.0};
  orlith::vec::normalize(unit, 2);
  CHECK(unit[0] == 0.6);
  CHECK(unit[1] == 0.8);
  // With an infinite norm, the finite component is checked to stay 1.0.
  double inf_v[] = {HUGE_VAL, 1.0};
  orlith::vec::normalize(inf_v, 2);
  CHECK(inf_v[1] == 1.0);
}
