// Number and list rules with Python's exact results.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace num {

// round(x, 3): correctly rounded from the exact binary value, ties to even;
// inf and nan pass through.
double round3(double x) noexcept;

// Saturating int64 arithmetic for slice bounds (3 * top_k, offset + limit).
// A saturated result behaves like the exact one for any slice over fewer than
// 2**62 elements, except when a positive and a negative saturated value meet
// in one sum; py::int_sum (the kit) gives the exact sum of two Python ints.
std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept;
std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept;

struct Bounds {
  std::size_t begin;
  std::size_t end;  // end >= begin always; the slice is [begin, end)
  std::size_t size() const noexcept { return end - begin; }
};

// list[start:stop] over a list of `len` elements (Python slice rule).
Bounds slice_bounds(std::size_t len, std::int64_t start, std::int64_t stop) noexcept;
// list[:n], the "first N" rule: returns the end position.
std::size_t first_n(std::size_t len, std::int64_t n) noexcept;

// Stable ranking, highest key first: equal to sorted(range(n), key=keys
// .__getitem__, reverse=True) when no key is NaN. Fills `order` with the
// permutation and returns true; returns false (order left as the identity)
// when a key is NaN, so the caller falls back to Python's list.sort.
bool rank_descending(const double* keys, std::size_t n, std::vector<std::size_t>& order);

// Same, sorting `items` in place by key(item); false (items untouched) on NaN.
template <class T, class KeyFn>
bool stable_sort_descending(std::vector<T>& items, KeyFn key) {
  for (const auto& it : items)
    if (std::isnan(static_cast<double>(key(it)))) return false;
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
  return true;
}

}  // namespace num
}  // namespace orlith
