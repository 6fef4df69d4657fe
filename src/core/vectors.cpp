/*
 * Computes dot products, norms, cosine similarity and in-place normalization over double arrays,
 * always adding products in index order so every path rounds alike. For batches, tile_rows
 * rearranges each block of kTile rows of length n so that element i of all kTile rows sits
 * together. tiled_dots then scores a query against every row of every block with the kernel it is
 * given, and untile_row reads one row back out. best_kernel checks the CPU once per process.
 * kernel_available says which kernels tiled_dots can run here, and a kernel passed to tiled_dots
 * must be one that it accepts.
 */
#include "orlith/core/vectors.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
// Gates the SSE2 and AVX2 kernels; on these builds pick_kernel returns Sse2 whenever AVX2 is
// absent.
#define ORLITH_X86_64 1
#endif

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
  // A zero norm product, from an all-zero vector or n == 0, yields 0.0 instead of dividing; n == 0
  // gives d = 0 and both norms 0.
  if (p == 0.0) return 0.0;
  return d / p;
}

double cosine(const double* a, const double* b, std::size_t n) noexcept {
  // Recomputes both norms on each call; cosine_with_norms lets a caller pass norms it already has.
  return cosine_with_norms(a, b, n, norm(a, n), norm(b, n));
}

void normalize(double* a, std::size_t n) noexcept {
  const double nm = norm(a, n);
  // An all-zero vector, or one whose norm overflowed to infinity or is NaN, is left unchanged
  // rather than divided.
  if (nm == 0.0 || !std::isfinite(nm)) return;
  for (std::size_t i = 0; i < n; ++i) a[i] = a[i] / nm;
}

// ---- tiled vectors ----------------------------------------------------------
//
// In every kernel, lane k of the sums is vector k's running sum: it starts at
// 0.0 and takes, for i = 0, 1, ..., n - 1, one multiplication q[i] * x and
// one addition, exactly as dot() does. Vector instructions round each lane
// as the scalar ones do, and nothing is fused (-ffp-contract=off, and the
// intrinsics used are separate multiplications and additions).

namespace {

void plain_dots(const double* q, std::size_t n, const double* tiles, std::size_t blocks,
                double* out) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    // Block b starts b * kTile * n doubles in, and element i of its row k sits at i * kTile + k;
    // with kTile 16 and n 3, row 5's element 2 is at offset 37.
    const double* t = tiles + b * kTile * n;
    for (std::size_t k = 0; k < kTile; ++k) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double p = q[i] * t[i * kTile + k];
        s = s + p;
      }
      out[b * kTile + k] = s;
    }
  }
}

#if defined(ORLITH_X86_64)
// Eight two-lane registers hold exactly sixteen sums, one per row of a block.
static_assert(kTile == 16, "the vector kernels hold sixteen sums");

void sse2_dots(const double* q, std::size_t n, const double* tiles, std::size_t blocks,
               double* out) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* t = tiles + b * kTile * n;
    __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    // Advancing t by kTile each step makes t + 0 through t + 14 element i of rows 0 to 15, so
    // register s_j accumulates rows 2j and 2j + 1.
    for (std::size_t i = 0; i < n; ++i, t += kTile) {
      const __m128d qi = _mm_set1_pd(q[i]);
      s0 = _mm_add_pd(s0, _mm_mul_pd(qi, _mm_loadu_pd(t + 0)));
      s1 = _mm_add_pd(s1, _mm_mul_pd(qi, _mm_loadu_pd(t + 2)));
      s2 = _mm_add_pd(s2, _mm_mul_pd(qi, _mm_loadu_pd(t + 4)));
      s3 = _mm_add_pd(s3, _mm_mul_pd(qi, _mm_loadu_pd(t + 6)));
      s4 = _mm_add_pd(s4, _mm_mul_pd(qi, _mm_loadu_pd(t + 8)));
      s5 = _mm_add_pd(s5, _mm_mul_pd(qi, _mm_loadu_pd(t + 10)));
      s6 = _mm_add_pd(s6, _mm_mul_pd(qi, _mm_loadu_pd(t + 12)));
      s7 = _mm_add_pd(s7, _mm_mul_pd(qi, _mm_loadu_pd(t + 14)));
    }
    double* o = out + b * kTile;
    _mm_storeu_pd(o + 0, s0);
    _mm_storeu_pd(o + 2, s1);
    _mm_storeu_pd(o + 4, s2);
    _mm_storeu_pd(o + 6, s3);
    _mm_storeu_pd(o + 8, s4);
    _mm_storeu_pd(o + 10, s5);
    _mm_storeu_pd(o + 12, s6);
    _mm_storeu_pd(o + 14, s7);
  }
}

// Four sums a register, and two blocks at a time while there are two:
// thirty-two independent sums in flight keep the adder busy, and the two
// streams keep more of memory in flight.
__attribute__((target("avx2"))) void avx2_dots(const double* q, std::size_t n, const double* tiles,
                                               std::size_t blocks, double* out) noexcept {
  std::size_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const double* t = tiles + b * kTile * n;
    // The next block follows this one directly, kTile * n doubles later.
    const double* u = t + kTile * n;
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (std::size_t i = 0; i < n; ++i, t += kTile, u += kTile) {
      const __m256d qi = _mm256_broadcast_sd(q + i);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 0)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 12)));
      s4 = _mm256_add_pd(s4, _mm256_mul_pd(qi, _mm256_loadu_pd(u + 0)));
      s5 = _mm256_add_pd(s5, _mm256_mul_pd(qi, _mm256_loadu_pd(u + 4)));
      s6 = _mm256_add_pd(s6, _mm256_mul_pd(qi, _mm256_loadu_pd(u + 8)));
      s7 = _mm256_add_pd(s7, _mm256_mul_pd(qi, _mm256_loadu_pd(u + 12)));
    }
    // Outputs are block-major like the input, so o + 0..15 receive block b and o + 16..31 receive
    // block b + 1.
    double* o = out + b * kTile;
    _mm256_storeu_pd(o + 0, s0);
    _mm256_storeu_pd(o + 4, s1);
    _mm256_storeu_pd(o + 8, s2);
    _mm256_storeu_pd(o + 12, s3);
    _mm256_storeu_pd(o + 16, s4);
    _mm256_storeu_pd(o + 20, s5);
    _mm256_storeu_pd(o + 24, s6);
    _mm256_storeu_pd(o + 28, s7);
  }
  // An odd block count leaves one block, which is scored with four registers alone.
  if (b < blocks) {
    const double* t = tiles + b * kTile * n;
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i < n; ++i, t += kTile) {
      const __m256d qi = _mm256_broadcast_sd(q + i);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 0)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(qi, _mm256_loadu_pd(t + 12)));
    }
    double* o = out + b * kTile;
    _mm256_storeu_pd(o + 0, s0);
    _mm256_storeu_pd(o + 4, s1);
    _mm256_storeu_pd(o + 8, s2);
    _mm256_storeu_pd(o + 12, s3);
  }
}
#endif

Kernel pick_kernel() noexcept {
#if defined(ORLITH_X86_64)
  // Fills the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Kernel::Avx2;
  return Kernel::Sse2;
#else
  return Kernel::Plain;
#endif
}

}  // namespace

bool kernel_available(Kernel k) noexcept {
  switch (k) {
    case Kernel::Plain:
      return true;
    case Kernel::Sse2:
      // Sse2 is usable whenever the build has the x86-64 kernels, that is, whenever the best
      // kernel is not Plain.
      return best_kernel() != Kernel::Plain;
    case Kernel::Avx2:
      return best_kernel() == Kernel::Avx2;
  }
  // Reached only for a value outside the enum's listed kernels.
  return false;
}

Kernel best_kernel() noexcept {
  // A function-local static, so pick_kernel runs once and its initialization is thread-safe.
  static const Kernel best = pick_kernel();
  return best;
}

void tiled_dots(const double* q, std::size_t n, const double* tiles, std::size_t blocks, double* out,
                Kernel k) noexcept {
#if defined(ORLITH_X86_64)
  // Plain, and any kernel on other builds, falls through to plain_dots.
  if (k == Kernel::Avx2) return avx2_dots(q, n, tiles, blocks, out);
  if (k == Kernel::Sse2) return sse2_dots(q, n, tiles, blocks, out);
#else
  (void)k;
#endif
  plain_dots(q, n, tiles, blocks, out);
}

// Transposes each block of kTile rows in place through scratch, which must hold kTile * n doubles;
// rows holds blocks * kTile rows of n values each.
void tile_rows(double* rows, std::size_t blocks, std::size_t n, double* scratch) noexcept {
  const std::size_t size = kTile * n;
  for (std::size_t b = 0; b < blocks; ++b) {
    double* t = rows + b * size;
    for (std::size_t k = 0; k < kTile; ++k)
      for (std::size_t i = 0; i < n; ++i) scratch[i * kTile + k] = t[k * n + i];
    // With n == 0 a block is empty and there is nothing to copy back.
    if (size) std::memcpy(t, scratch, size * sizeof(double));
  }
}

void untile_row(const double* tiles, std::size_t n, std::size_t row, double* out) noexcept {
  // row / kTile picks the block and row % kTile the lane; with kTile 16, row 37 is lane 5 of block
  // 2, read at a stride of kTile.
  const double* t = tiles + (row / kTile) * kTile * n + row % kTile;
  for (std::size_t i = 0; i < n; ++i) out[i] = t[i * kTile];
}

}  // namespace orlith::vec
