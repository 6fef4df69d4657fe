// The chunk vector index's files (see chunk_vectors.hpp).
#include "orlith/engine/code/chunk_vectors.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "orlith/core/text.hpp"

namespace orlith::code {

VectorPaths VectorPaths::of(std::string_view root, std::string_view agent_id) {
  // The agent id is sanitized before it names a folder.
  return in(root, text::sanitize_id(agent_id));
}

VectorPaths VectorPaths::in(std::string_view root, std::string folder) {
  VectorPaths p;
  p.root = std::string(root);
  p.dir = io::join(p.root, "agents");
  p.folder = std::move(folder);
  // An empty folder puts vectors.json directly under agents.
  if (!p.folder.empty()) p.dir = io::join(p.dir, p.folder);
  p.file = io::join(p.dir, "vectors.json");
  return p;
}

bool read_vector_file(const std::string& path, vstore::PlainFile& plain, std::string& other) {
  io::MappedFile mapped(path);
  // When the mapped bytes are not the plain form, `other` gets a full copy of them and false is
  // returned.
  if (vstore::read_plain(mapped.view(), plain)) return true;
  other.assign(mapped.view());
  return false;
}

bool read_appended(const SeenFile& seen, const std::string& file, const io::FileStamp& now,
                   vstore::PlainFile& out, io::AppendMark& next) {
  io::Appendix added;
  // Only a file last seen in canonical form is followed. The bytes replacing the tail must come
  // from appends alone.
  if (!seen.canonical || !io::grown_by_append(seen.stamp, seen.mark, now, file, vstore::kTail.size(), added))
    return false;
  try {
    // Whether entries already exist (seen.count > 0) tells read_tail if a separator must lead the
    // added text.
    if (!vstore::read_tail(added.bytes, seen.count > 0, out) || !out.canonical) return false;
  } catch (...) {
    return false;  // read whole, which reports what is wrong
  }
  next = added.next;
  return true;
}

bool append_vectors(SeenFile& seen, const std::string& file, const vstore::FlatMap& added) {
  // A changed stamp means someone else wrote since `seen`, so nothing is appended.
  if (io::stamp_of(file) != seen.stamp) return false;
  const std::string entry = vstore::append_text(added, seen.count > 0);
  if (!io::append_before_tail(file, vstore::kTail, entry)) return false;
  // Stamp, mark and count are refreshed so the next append or read_appended continues from this
  // write.
  seen.stamp = io::stamp_of(file);
  seen.mark = io::mark_of(file, seen.stamp, vstore::kTail.size());
  seen.count += added.size();
  return true;
}

std::string move_aside(const std::string& file) {
  std::string aside = file + ".unreadable";
  // Tries ".unreadable" first, then "-1", "-2" and so on until the name is free.
  for (int k = 1; io::lexists(aside); ++k) aside = file + ".unreadable-" + std::to_string(k);
  if (std::rename(file.c_str(), aside.c_str()) != 0) throw io::Error(errno, file);
  return aside;
}

std::unique_ptr<io::ReentrantFileLock> lock_vectors(const VectorPaths& p) {
  const std::string path = io::lock_path(p.root, io::kVectorsLock, p.folder);
  // Checked before locking, so only the outermost acquisition on this thread recovers.
  const bool first = !io::ReentrantFileLock::held(path);
  auto lock = std::make_unique<io::ReentrantFileLock>(path);
  // An append that a killed writer left is put back before anything else.
  if (first && io::append_pending(p.file)) io::recover_append(p.file);
  return lock;
}

std::unique_ptr<io::SharedFileLock> read_lock_vectors(const VectorPaths& p) {
  const std::string path = io::lock_path(p.root, io::kVectorsLock, p.folder);
  for (;;) {
    auto lock = std::make_unique<io::SharedFileLock>(path);
    // A thread already holding the writer lock reads as it is and does not wait on itself.
    if (!io::append_pending(p.file) || io::ReentrantFileLock::held(path)) return lock;
    lock.reset();
    lock_vectors(p);  // taken and let go: the file is put back
  }
}

}  // namespace orlith::code
