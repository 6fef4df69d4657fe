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
//
// Many vectors of one length can be held tiled (tile_rows): in blocks of
// kTile vectors interleaved by element, so that one scan (tiled_dots) runs
// kTile sums side by side, each still the left-to-right sum of its own
// vector. The lanes of a vector register hold different vectors, never
// parts of one sum, so every result is bit for bit dot()'s.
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

// ---- tiled vectors ----------------------------------------------------------

// Vectors a block. Block b of `blocks` blocks of vectors of length n holds
// element i of its vector k at b * kTile * n + i * kTile + k.
inline constexpr std::size_t kTile = 16;

// The ways tiled_dots can run: the plain loop (one sum at a time, the
// reference), SSE2 (two sums a register; every x86-64 CPU has it) and AVX2
// (four a register; chosen at run time where the CPU has it).
enum class Kernel { Plain, Sse2, Avx2 };

// Whether this CPU and build can run `k`.
bool kernel_available(Kernel k) noexcept;
// The widest available kernel (decided once).
Kernel best_kernel() noexcept;

// out[b * kTile + k] = dot(q, vector k of block b, n) for every vector of
// `blocks` blocks starting at `tiles`, with kernel `k` (which must be
// available). Every kernel gives the same bits.
void tiled_dots(const double* q, std::size_t n, const double* tiles, std::size_t blocks, double* out,
                Kernel k) noexcept;
inline void tiled_dots(const double* q, std::size_t n, const double* tiles, std::size_t blocks,
                       double* out) noexcept {
  tiled_dots(q, n, tiles, blocks, out, best_kernel());
}

// Rewrites `blocks` * kTile vectors of length n, stored one after another at
// `rows`, into the tiled layout in place; `scratch` holds kTile * n doubles.
void tile_rows(double* rows, std::size_t blocks, std::size_t n, double* scratch) noexcept;

// Element i of vector `row` (counted from `tiles`) of tiled vectors of length n.
inline double tiled_at(const double* tiles, std::size_t n, std::size_t row, std::size_t i) noexcept {
  return tiles[(row / kTile) * kTile * n + i * kTile + row % kTile];
}

// Copies vector `row` of tiled vectors of length n to out[0, n).
void untile_row(const double* tiles, std::size_t n, std::size_t row, double* out) noexcept;

// Scales `a` in place to unit length (a[i] = a[i] / norm); leaves it as it is
// when its norm is zero or not finite.
void normalize(double* a, std::size_t n) noexcept;

}  // namespace vec
}  // namespace orlith
