// Whole vector maps (key -> array of floats) written as one vectors file in
// the form of vector_store.hpp (json.dumps of the map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// What follows a file's entries when `m` is put after them: the text that
// replaces the file's closing "}" ("}" itself is kept last), so that the file
// reads as write_map of the old entries followed by m's. `after_entries`:
// the file holds at least one entry (its text is not "{}").
std::string append_text(const FlatMap& m, bool after_entries);

// The file's closing text, which an append overwrites.
inline constexpr std::string_view kTail = "}";

// Writes `text` (from append_text) over the closing "}" of the vectors file
// at `path`, whose length is `old_size`, in place and crash-safe. Throws
// io::Error; the file keeps its old bytes then.
void append_entries(const std::string& path, std::uint64_t old_size, std::string_view text);

// The bytes of the file from `from` up to `to`. Throws io::Error.
std::string read_range(const std::string& path, std::uint64_t from, std::uint64_t to);

}  // namespace orlith::vstore
