// Dense float64 vector arithmetic with one fixed operation order.
//
// Every function sums strictly left to right in double precision, one
// multiplication and one addition per element, with no fused multiply-add
// (the build sets -ffp-contract=off) and no reassociation or vectorised
// partial sums. The results are therefore bit for bit those of the plain
// Python loops below, and every module that ranks by cosine similarity gets
// the same numbers as the embedding client's cosine_similarity:
//
//   dot(a, b):    s = 0.0; for i in range(n): s = s + a[i] * b[i]; return s
//   norm(a):      math.sqrt(dot(a, a))
//   cosine(a, b): d = dot(a, b); p = math.sqrt(dot(a, a)) * math.sqrt(dot(b, b))
//                 return 0.0 if p == 0.0 else d / p
//
// A NaN anywhere propagates (p is NaN, not 0.0, so the division runs).
#pragma once

#include <cstddef>
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vec {

// Sum of a[i] * b[i] for i in [0, n), left to right, starting from 0.0.
double dot(const double* a, const double* b, std::size_t n) noexcept;

// sqrt(dot(a, a, n)).
double norm(const double* a, std::size_t n) noexcept;

// dot(a, b) / (sqrt(dot(a, a)) * sqrt(dot(b, b))), or 0.0 when that product
// of norms is exactly zero (an all-zero vector, or n == 0).
double cosine(const double* a, const double* b, std::size_t n) noexcept;

// cosine() when the norms are already known: dot(a, b) / (norm_a * norm_b),
// 0.0 when norm_a * norm_b == 0.0. Same result as cosine() for the norms that
// norm() gives.
double cosine_with_norms(const double* a, const double* b, std::size_t n, double norm_a,
                         double norm_b) noexcept;

// Scales `a` in place to unit length (a[i] = a[i] / norm); leaves it as it is
// when its norm is zero or not finite.
void normalize(double* a, std::size_t n) noexcept;

}  // namespace vec
}  // namespace orlith
