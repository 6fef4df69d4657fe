// Whole vector maps (key -> array of floats) written as one vectors file in
// the form of vector_store.hpp (json.dumps of the map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/engine/vectors/vector_store.hpp"
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace vstore {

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

// The bytes that go before a vectors file's closing "}" (kTail) when `m` is
// put after its entries (io::append_before_tail), so that the file reads as
// write_map of the old entries followed by m's. `after_entries`: the file
// holds at least one entry (its text is not "{}").
std::string append_text(const FlatMap& m, bool after_entries);

// The vectors file's closing text, which an append overwrites.
inline constexpr std::string_view kTail = "}";

// The embedder that made a vectors file's vectors ("all-MiniLM-L6-v2",
// "hashing", a host client's model name) is kept in a hidden file beside it,
// "." + name + ".embedder", written after the vectors: a crash in between
// leaves the old name, which costs one more embedding of the vectors, never a
// comparison of vectors from two embedders. No such file: the embedder is
// unknown (files of earlier builds, or written with a client that names no
// model).
std::string embedder_path(const std::string& file);
// The longest record: a name of one short line.
inline constexpr std::size_t kMaxEmbedderRecord = 256;
// The name kept for `file`; empty when none is kept or it cannot be read
// (a longer file, a link or a special file there is none of ours: it is not
// read, and the next note replaces it).
std::string read_embedder(const std::string& file) noexcept;
// Records that `file` now holds vectors of `name` (an empty name: of an
// unknown embedder, so the record goes). Touches the disk only when the
// record changes. Throws io::Error.
void note_embedder(const std::string& file, std::string_view name);

}  // namespace vstore
}  // namespace orlith
