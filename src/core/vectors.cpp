#include "orlith/core/vectors.hpp"

#include <cmath>

namespace orlith::vec {

// The loops are written so that the compiler cannot reorder the additions:
// without -ffast-math it may not reassociate floating-point sums, and
// -ffp-contract=off keeps a * b + s from becoming one fused operation.

double dot(const double* a, const double* b, std::size_t n) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

double norm(const double* a, std::size_t n) noexcept { return std::sqrt(dot(a, a, n)); }

double cosine_with_norms(const double* a, const double* b, std::size_t n, double norm_a,
                         double norm_b) noexcept {
  const double d = dot(a, b, n);
  const double p = norm_a * norm_b;
  if (p == 0.0) return 0.0;
  return d / p;
}

double cosine(const double* a, const double* b, std::size_t n) noexcept {
  return cosine_with_norms(a, b, n, norm(a, n), norm(b, n));
}

void normalize(double* a, std::size_t n) noexcept {
  const double nm = norm(a, n);
  if (nm == 0.0 || !std::isfinite(nm)) return;
  for (std::size_t i = 0; i < n; ++i) a[i] = a[i] / nm;
}

}  // namespace orlith::vec
