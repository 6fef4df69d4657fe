// Whole vector maps (key -> array of floats) written as one vectors file in
// the form of vector_store.hpp (json.dumps of the map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Writes one file's map again and again: a save after a few changes
// formats only the vectors that changed (a vector counts as unchanged only
// when every bit of every float is) and copies the others' text from the
// previous write. The caller hands the text of a write back with keep()
// once it is stored, with the number the write gave; a text from any other
// write than the last is refused, and a write whose text was not kept
// formats everything.
// The text is always exactly write_map's. Not thread-safe.
class MapWriter {
 public:
  std::string write(const FlatMap& m, std::uint64_t* number = nullptr);
  void keep(std::string text, std::uint64_t number);
  void clear() {
    known_.clear();
    base_.clear();
  }

 private:
  struct Known {
    std::vector<double> values;
    std::size_t at = 0;   // where its text [x, y, ...] starts in the last text
    std::size_t len = 0;
  };
  std::unordered_map<std::string, Known> known_;
  std::string base_;  // the last text written, once kept
  std::uint64_t last_ = 0;  // number of the last write
};

}  // namespace orlith::vstore
