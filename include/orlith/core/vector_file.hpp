// Whole vector maps (key -> array of floats) written as one vectors file in
// the form of vector_store.hpp (json.dumps of the map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orlith/core/vector_store.hpp"

namespace orlith::vstore {

// A vector map laid out flat: keys in map order (WTF-8) and every vector
// one after another in `block`.
struct FlatMap {
  std::vector<std::string> keys;
  std::vector<std::size_t> offset;
  std::vector<std::uint32_t> length;
  std::vector<double> block;
  std::size_t size() const noexcept { return keys.size(); }
};

// The text json.dumps gives for the map ("{}" when empty).
std::string write_map(const FlatMap& m);

}  // namespace orlith::vstore
