// Whole vector maps (key -> array of floats) written as one vectors file in
// the form of vector_store.hpp (json.dumps of the map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/vector_store.hpp"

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
// "." + name + ".embedder". No such file: the embedder is unknown (files of
// earlier builds, or written with a client that names no model), and the
// vectors are taken as they are. A writer that changes the record marks it
// uncertain before the vectors change (EmbedderChange), so a kill at any
// point leaves the old file with its old record, the new file with its new
// record, or an uncertain record: never vectors taken for another
// embedder's.
std::string embedder_path(const std::string& file);
// The longest record: a name of one short line.
inline constexpr std::size_t kMaxEmbedderRecord = 256;
// What read_embedder gives for a record that names no embedder for sure (a
// change cut short, a record that cannot be read as a name, or a link, a
// special file or a longer file at its name, which is none of ours and is
// not read; the next write replaces it).
inline constexpr std::string_view kEmbedderUncertain = "\n";
// The name kept for `file`; empty when none is kept, kEmbedderUncertain when
// the record is there but names none for sure.
std::string read_embedder(const std::string& file) noexcept;
// Whether a reader whose client is `embedder` (empty: it names none, and
// takes every file as it is) counts the vectors of a file recorded as
// `made_by` as missing.
bool made_by_other(std::string_view made_by, std::string_view embedder) noexcept;
// The one line that says so, for the agent `agent`.
std::string other_embedder_line(std::string_view agent, std::string_view made_by, std::string_view embedder);
// Records that `file` now holds vectors of `name` (an empty name: of an
// unknown embedder, so the record goes). Touches the disk only when the
// record changes. Throws io::Error. For a change of the vectors use
// EmbedderChange; this is for a file that is gone.
void note_embedder(const std::string& file, std::string_view name);

// A change of a vectors file by a writer of `name`, under the vectors lock:
// made before the vectors change, done() once it is on disk.
class EmbedderChange {
 public:
  // Marks the record uncertain unless it already says `name` (or there is
  // none and `name` is empty). Throws io::Error: the vectors must not change
  // then.
  EmbedderChange(const std::string& file, std::string_view name);
  // The record says `name` (or goes, for an empty name). Throws io::Error:
  // the record stays uncertain, which costs one more embedding.
  void done();
  // Not done (the change failed, leaving the vectors as they were): the old
  // record is put back when that can be done.
  ~EmbedderChange();
  EmbedderChange(const EmbedderChange&) = delete;
  EmbedderChange& operator=(const EmbedderChange&) = delete;

 private:
  std::string file_, name_, old_;
  bool marked_ = false;
  bool done_ = false;
};

}  // namespace vstore
}  // namespace orlith
