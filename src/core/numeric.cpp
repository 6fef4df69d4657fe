// Number and list rules (see numeric.hpp).
#include "orlith/core/numeric.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace orlith::num {

double round3(double x) noexcept {
  if (!std::isfinite(x)) return x;
  // Fast path: away from a tie, the nearest integer to x*1000 is decided by
  // the computed product (its error is below 2**-13 for |x| < 1e9), and k/1000
  // with an exact integer k is the correctly rounded quotient, the same double
  // that reading the decimal text gives.
  if (std::fabs(x) < 1e9) {
    double p = x * 1000.0;
    double fl = std::floor(p);
    double f = p - fl;  // exact
    if (std::fabs(f - 0.5) > 1e-3) {
      double k = f < 0.5 ? fl : fl + 1.0;
      return std::copysign(k / 1000.0, x);
    }
  }
  // glibc prints the exact binary value correctly rounded (ties to even on
  // exact ties), and strtod reads the decimal back correctly rounded: together
  // they give what round(x, 3) gives. |x| < 1.8e308 needs at most 309 integer
  // digits, the sign, the point and three decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  return r;
}

namespace {
std::size_t adjust(std::int64_t i, std::size_t len) noexcept {
  const auto n = static_cast<std::int64_t>(len);
  if (i < 0) {
    i += n;  // i >= INT64_MIN and n >= 0: no overflow
    return i < 0 ? 0 : static_cast<std::size_t>(i);
  }
  return i >= n ? len : static_cast<std::size_t>(i);
}
}  // namespace

Bounds slice_bounds(std::size_t len, std::int64_t start, std::int64_t stop) noexcept {
  std::size_t b = adjust(start, len);
  std::size_t e = adjust(stop, len);
  if (e < b) e = b;
  return {b, e};
}

std::size_t first_n(std::size_t len, std::int64_t n) noexcept { return adjust(n, len); }

bool rank_descending(const double* keys, std::size_t n, std::vector<std::size_t>& order) {
  order.resize(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(keys[i])) return false;
  std::stable_sort(order.begin(), order.end(),
                   [keys](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  return true;
}

}  // namespace orlith::num
