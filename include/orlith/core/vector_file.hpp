// Whole vector maps (key -> array of floats) written as one vectors file in
// the form of vector_store.hpp (json.dumps of the map), with large maps
// formatted on several threads.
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

// The text json.dumps gives for the map ("{}" when empty). At most
// `max_threads` threads share the formatting of a large map; the text is the
// same whatever the number.
std::string write_map(const FlatMap& m, unsigned max_threads = 4);

// read_plain (vector_store.hpp) of a large file on several threads: the text
// is cut between entries and each part read on its own. The parts, in
// order, hold the file's entries; true only when the whole text is in the
// plain form and no key occurs in two parts (else call read_plain itself,
// which also settles repeated keys as json.loads does).
bool read_plain_parts(std::string_view bytes, std::vector<PlainFile>& parts, unsigned max_threads = 4);

// Writes one file's map again and again: remembers the text of every vector
// it wrote, so a save after a few changes formats only the vectors that
// changed (a vector counts as unchanged only when every bit of every float
// is). The text is always exactly write_map's. Not thread-safe.
class MapWriter {
 public:
  std::string write(const FlatMap& m, unsigned max_threads = 4);
  void clear() { known_.clear(); }

 private:
  struct Known {
    std::vector<double> values;
    std::string key_json;  // "key" as written
    std::string text;      // [x, y, ...]
  };
  std::unordered_map<std::string, Known> known_;
};

}  // namespace orlith::vstore
