// The chunk vector index's files: per agent one vectors.json (json.dumps of
// a map of hash id -> list of floats) under <root>/agents/<safe id>/, read,
// followed and grown in place under the agent's vectors lock of the root.
//
// What a file held when the index last read or wrote it (`SeenFile`) tells
// whether another writer changed it since (its stamp), whether it only grew
// (io::grown_by_append: the new entries are read from its old end) and whether new entries may be appended in
// place (its bytes are json.dumps of what the index holds).
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/vector_file.hpp"
#include "orlith/core/vector_store.hpp"

namespace ORLITH_API orlith {
namespace code {

// Where one agent's vectors live under an index root (a file-system path).
struct VectorPaths {
  std::string root;    // the index root
  std::string folder;  // the agent folder's name (empty: "agents" itself)
  std::string dir;
  std::string file;
  // `agent_id` is WTF-8, made safe here.
  static VectorPaths of(std::string_view root, std::string_view agent_id);
  // The same for an agent whose folder name (text::sanitize_id) is known.
  static VectorPaths in(std::string_view root, std::string folder);
};

// A vectors file as the index last read or wrote it.
struct SeenFile {
  io::FileStamp stamp;
  io::AppendMark mark;     // for following appends
  std::size_t count = 0;   // entries the index held from it
  bool canonical = false;  // the bytes are json.dumps of those entries
};

// The index's bookkeeping of its files: those whose last read failed (a save
// moves them aside before it writes).
struct VectorFiles {
  std::set<std::string> unreadable;
};

// Reads a vectors file where it lies (mapped; the caller holds the vectors
// lock, so it cannot shrink meanwhile). True with `plain` filled when it is
// in the plain form (an object of lists of numbers); false with `other`
// holding the bytes for the general reader. Throws io::Error.
bool read_vector_file(const std::string& path, vstore::PlainFile& plain, std::string& other);

// The entries another writer appended to `file` since it was `seen` (now
// `now`), read from the old end only: true with them in `out` (all in the
// canonical form). False when the file changed in any other way, is not
// known well enough to tell, or cannot be read: the caller reads it whole.
bool read_appended(const SeenFile& seen, const std::string& file, const io::FileStamp& now,
                   vstore::PlainFile& out, io::AppendMark& next);

// Writes `added` after the entries of `file` in place (io::append_before_tail)
// when the file still has the stamp it had when `seen`; then `seen` follows
// the file (stamp, count). False, with nothing written, when the file
// changed meanwhile. Throws io::Error when the write fails (the file is put
// back as it was).
bool append_vectors(SeenFile& seen, const std::string& file, const vstore::FlatMap& added);

// Renames an unreadable vectors file out of the way of a write (to
// "<file>.unreadable", or "<file>.unreadable-<n>" when that is taken), so
// what it held can still be recovered by hand; returns the new path.
// Throws io::Error.
std::string move_aside(const std::string& file);

// The agent's vectors lock, taken exclusively (re-entrant on the thread);
// the first hold on a thread puts back an append a killed writer left.
// Blocks; throws io::Error.
std::unique_ptr<io::ReentrantFileLock> lock_vectors(const VectorPaths& p);

// A reader's hold on the agent's vectors lock while it reads the file:
// shared with other readers, never while a writer changes it. An append a
// killed writer left is put back first, as a writer. Blocks; throws
// io::Error.
std::unique_ptr<io::SharedFileLock> read_lock_vectors(const VectorPaths& p);

}  // namespace code
}  // namespace orlith
