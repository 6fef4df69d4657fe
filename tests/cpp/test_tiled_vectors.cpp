// Tiled vectors: every kernel of the tiled scan gives dot()'s bits, and a
// chunk holds its vectors tiled without changing a float any reader sees.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "orlith/core/vectors.hpp"
#include "orlith/engine/vectors/embedvault_vectors.hpp"

namespace vec = orlith::vec;
namespace vectors = orlith::vectors;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// `count` vectors of length n, one after another: random values over many
// scales, with zero vectors, signed zeros, subnormals, infinities and NaN.
std::vector<double> hard_rows(std::size_t count, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double scales[] = {1.0, 1e-300, 1e300, 3.0, 1e-155};
  std::vector<double> rows(count * n);
  for (std::size_t r = 0; r < count; ++r) {
    const double scale = scales[rng() % 5];
    for (std::size_t i = 0; i < n; ++i) rows[r * n + i] = u(rng) * scale;
  }
  const double specials[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::max()};
  for (std::size_t r = 0; r < count && n; r += 3) {
    if (r % 6 == 0) {
      for (std::size_t i = 0; i < n; ++i) rows[r * n + i] = 0.0;  // a zero vector
    } else {
      rows[r * n + rng() % n] = specials[rng() % 7];
    }
  }
  return rows;
}

}  // namespace

TEST_CASE("every kernel of the tiled scan gives dot()'s bits") {
  struct Case {
    std::size_t blocks, n;
  };
  // Lengths not divisible by the vector width, one element, none, and the
  // embedders' sizes.
  const Case cases[] = {{1, 0}, {1, 1}, {2, 3}, {1, 5}, {3, 7}, {2, 384}, {1, 385}, {4, 1536}};
  const vec::Kernel kernels[] = {vec::Kernel::Plain, vec::Kernel::Sse2, vec::Kernel::Avx2};
  CHECK(vec::kernel_available(vec::Kernel::Plain));
  CHECK(vec::kernel_available(vec::best_kernel()));
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::size_t count = c.blocks * vec::kTile;
    std::vector<double> rows = hard_rows(count, c.n, seed);
    std::vector<double> q = hard_rows(1, c.n, seed + 100);
    ++seed;
    std::vector<double> want(count);
    for (std::size_t r = 0; r < count; ++r) want[r] = vec::dot(q.data(), rows.data() + r * c.n, c.n);
    std::vector<double> tiles = rows, scratch(vec::kTile * c.n);
    vec::tile_rows(tiles.data(), c.blocks, c.n, scratch.data());
    for (vec::Kernel k : kernels) {
      if (!vec::kernel_available(k)) continue;
      CAPTURE(c.n);
      CAPTURE(static_cast<int>(k));
      std::vector<double> got(count, -1.0);
      vec::tiled_dots(q.data(), c.n, tiles.data(), c.blocks, got.data(), k);
      for (std::size_t r = 0; r < count; ++r) {
        CAPTURE(r);
        CHECK(same_bits(got[r], want[r]));
      }
    }
    // The layout itself: every element where tiled_at and untile_row find it.
    std::vector<double> back(c.n);
    for (std::size_t r = 0; r < count; ++r) {
      vec::untile_row(tiles.data(), c.n, r, back.data());
      for (std::size_t i = 0; i < c.n; ++i) {
        CHECK(same_bits(back[i], rows[r * c.n + i]));
        CHECK(same_bits(vec::tiled_at(tiles.data(), c.n, r, i), rows[r * c.n + i]));
      }
    }
  }
}

TEST_CASE("a chunk tiles its whole blocks of one length, and readers see the same floats") {
  struct Case {
    std::vector<std::uint32_t> lengths;
    std::size_t tiled;
  };
  auto same = [](std::size_t count, std::uint32_t n) { return std::vector<std::uint32_t>(count, n); };
  std::vector<std::uint32_t> mixed = same(40, 6);
  mixed[20] = 5;
  std::vector<std::uint32_t> late = same(35, 4);
  late[34] = 9;  // a different length after the whole blocks: they are tiled
  const Case cases[] = {
      {same(15, 8), 0},                     // not one block
      {same(16, 8), 16},                    // exactly one
      {same(37, 5), 32},                    // a tail of five stays as it is
      {mixed, 0},                           // two lengths within the blocks
      {late, 32},        {same(20, 0), 0},  // empty vectors
  };
  unsigned seed = 50;
  for (const Case& c : cases) {
    auto chunk = std::make_shared<vectors::Chunk>();
    std::vector<std::vector<double>> want;
    for (std::uint32_t n : c.lengths) {
      std::vector<double> v = hard_rows(1, n, seed++);
      chunk->offset.push_back(chunk->values.size());
      chunk->length.push_back(n);
      chunk->values.insert(chunk->values.end(), v.begin(), v.end());
      want.push_back(v);
    }
    const std::size_t floats = chunk->values.size();
    chunk->finish();
    CAPTURE(c.lengths.size());
    CHECK(chunk->tiled == c.tiled);
    CHECK(chunk->values.size() == floats);  // rearranged in place, nothing added
    std::vector<double> buf, all;
    for (std::uint32_t i = 0; i < chunk->count(); ++i) {
      const std::vector<double>& w = want[i];
      CHECK(chunk->is_tiled(i) == (i < c.tiled));
      CHECK(same_bits(chunk->norm[i], vec::norm(w.data(), w.size())));
      const double* row = chunk->row(i, buf);
      for (std::size_t j = 0; j < w.size(); ++j) {
        CHECK(same_bits(row[j], w[j]));
        CHECK(same_bits(chunk->at(i, j), w[j]));
      }
      const std::size_t at = all.size();
      vectors::Slot{chunk, i}.append_to(all);
      REQUIRE(all.size() == at + w.size());
      CHECK(std::equal(w.begin(), w.end(), all.begin() + static_cast<std::ptrdiff_t>(at), same_bits));
    }
  }
}
