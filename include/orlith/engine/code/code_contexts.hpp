// The code-context store's record lists as C++ data: one agent's
// "file_contexts" or "coding_sessions" list, parsed once and shared by every
// reader until the file changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"

namespace ORLITH_API orlith {
namespace code {

// One parsed record list. `records` is the JSON array of record maps exactly
// as the file holds it (an empty array when the file is missing);
// `generation` is a process-wide number that changes whenever the content
// may have changed, so readers can key derived caches on it.
// `lineage` stays while the list only grows by records added at its end (by
// this process or another writer's appends in place), so two lists of one
// lineage agree on every record both hold; a list read or written whole
// starts a new one (0: none known, so never taken as grown).
struct ContextList {
  std::uint64_t generation = 0;
  std::uint64_t lineage = 0;
  json::Value records;
};

using ContextListRef = std::shared_ptr<const ContextList>;

}  // namespace code
}  // namespace orlith

namespace ORLITH_API orlith {
namespace code {

// The files of one agent of the store: root/agents/<safe id>/ with its two
// record lists and the lock file that orders their writers.
struct AgentFiles {
  std::string dir;
  std::string contexts;  // file_contexts.json
  std::string sessions;  // coding_sessions.json
  // `root` is a file-system path; `agent_id` WTF-8 (made safe here).
  static AgentFiles of(std::string_view root, std::string_view agent_id);
  // The same for an agent whose folder name (text::sanitize_id) is known.
  static AgentFiles in(std::string_view root, std::string_view folder);
  // The list file of a kind ("file_contexts" / "coding_sessions"), empty for
  // any other kind.
  std::string list_path(std::string_view kind) const;
};

// The parsed list of `path`, shared with every other reader while the file
// keeps its version (identity, size, change times); a missing file is an
// empty list. Reads under the agent folder's lock taken shared (unless this
// thread holds it as a writer), so no append is under way meanwhile; a list
// that an append left unfinished (its writer was killed) is put back first.
// What appends added since the kept list was read is taken in without
// reading the rest of the file; a file replaced by another writer is read
// whole. A file that is not JSON or holds no list throws
// std::invalid_argument naming the file; a read failure io::Error.
// A reader that keeps what it derived from a list, but not the list (so that
// appends grow the kept list where it is instead of copying it), may ask for
// `replaced`: it receives the first list that a list read or written whole
// replaced since its last ask (null when none), which the cache keeps for
// it from its first ask on.
ContextListRef load_list(const std::string& path, ContextListRef* replaced = nullptr);

// Exclusive lock of one folder (its ".lock" file; the folder is made when
// missing), across threads and processes; re-entrant on a thread. Blocks.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  io::ReentrantFileLock lock_;
};

// The language of a file by its extension ("python", "typescript", ...;
// "text" when unknown).
std::string detect_language(std::string_view file_path);

// The store's operations. Each write holds the agent's FolderLock from its
// read to its last write, so writers in several objects, threads or
// processes lose nothing; a damaged list raises and is never overwritten.
// A new record (file context or session) is added at the end of its list in
// place, writing only its bytes (io::append_before_tail), when the file is
// known to be in the writer's own form; other changes rewrite the list whole
// (atomically). Either way the file holds exactly json::write(list, Indent2).
// Texts are WTF-8; values are the JSON forms the host sees.

// Upserts the file context of `file_path` from its chunks (an array of
// objects); returns {"status", "context_id", "chunk_count"}. A session id
// the agent has no session for adds one; the context and the session are
// stored together or not at all (also in store_file_context).
json::Value store_file_chunks(const AgentFiles& f, std::string_view file_path, json::Value chunks,
                              std::string_view language, std::string_view session_id);
// Upserts a file context from its content; returns {"context_id"}.
json::Value store_file_context(const AgentFiles& f, std::string_view file_path, std::string_view content,
                               std::string_view language, std::string_view session_id, json::Value keywords,
                               std::string_view content_summary);
// The record of `file_path` after counting this access, or null.
json::Value get_file_context(const AgentFiles& f, std::string_view file_path);
// Removes every record whose "id" is `context_id`; returns how many.
std::int64_t delete_context(const AgentFiles& f, std::string_view context_id);
// Adds (or updates) a session: `session` is an object whose first keys are
// "session_id" and "started_at"; an existing session with that id takes the
// other keys. Returns the stored record.
json::Value add_session(const AgentFiles& f, json::Value session);
// Counts of the agent's files, chunks, sessions, bytes and tokens.
json::Value stats(const AgentFiles& f, std::string_view agent_id);
// Tokens cached against tokens a caller would have read without the cache.
json::Value token_savings(const AgentFiles& f, std::string_view agent_id);

// The chunk cache shared by every agent under `root` (chunk_cache.cpp): one
// log of whole lines under root/chunk_cache, each an id, its chunk and a
// checksum, so no id names a path and an entry that a crash cut short or
// spoilt is a miss, never another chunk. A chunk cached without a "vector"
// keeps the one its id held. cache_chunks caches (id, chunk) pairs in order
// with one append and one sync of the log's data; the same chunk again
// writes nothing. Held under the cache folder's FolderLock. Throws io::Error.
void cache_chunks(std::string_view root, std::vector<std::pair<std::string, json::Value>> chunks);
void cache_chunk(std::string_view root, std::string_view hash_id, json::Value chunk);
// The cached chunk, or null (also for a damaged entry). Entries of the
// earlier form (one file per id) are read when the log holds none.
json::Value cached_chunk(std::string_view root, std::string_view hash_id);

}  // namespace code
}  // namespace orlith
