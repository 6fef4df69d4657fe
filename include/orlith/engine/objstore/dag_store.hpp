// The versioned object store behind MemoryDAG: a content-addressed, git-like
// store in one folder. Pure C++ (no interpreter).
//
// Layout under the root folder:
//   objects/<2 hex>/<62 hex>   one object per file, named by the SHA-256 of
//                              its bytes (compact JSON): blobs, trees, commits
//   refs/<agent key>.json      {"agent_id": id, "head": commit id}
//   index/<agent key>.json     {"agent_id": id, "fresh": bool, "entries": [blob ids]
//                               (, "set_aside": [blob ids] while a reset's
//                               commit is pending), "journal": generation}
//   staging/<agent key>.log    the agent's staging journal (below)
//   packs/<64 hex>.pack        journals taken in by a commit or reset (below)
//   lock                       taken (flock) around every change of a ref or index
//   locks/<agent key>.lock     the agent's staging lock (below)
// The agent key is the SHA-256 of the agent id's bytes, so no agent id can
// name a path outside the root.
//
// Objects:
//   blob   {"type": "blob", "content", "memory_type", "importance",
//           "keywords", "persons", "tags", "metadata"}
//   tree   {"type": "tree", "entries": [blob ids]}
//   commit {"type": "commit", "agent_id", "tree", "parent", "message",
//           "author", "timestamp"}
//
// Staging: each added blob is staged for the agent. A commit records the
// head's entries followed by the staged ones not yet among them; after
// reset() it records only what was staged since. A commit whose entries equal
// the head's (or that would be the first and empty) is not made.
//
// Nothing staged is dropped by a reset: what was staged before it (by this
// road or any other writer of the agent, such as the memory store's adds) is
// set aside in the index file and staged again, in one write, by the commit
// that ends the reset's step. So a snapshot (reset, adds, commit) records
// only its own entries, and the next commit records the set-aside ones too.
//
// Staging journal: an add writes nothing but one line to the agent's journal
// (io::journal_append: one data sync, however much is staged): the blob's
// id and its bytes ("<id> <compact JSON>"; an id alone for a blob whose
// object is written already). The id is the SHA-256 of the bytes, so every
// line carries its own checksum. The staging is the index's entries followed
// by the journal's, each id once. A commit or a reset takes the journal in:
// the journal file is kept as a pack (a second name under packs/, its
// folder synced once: its lines are durable already), and the index is
// rewritten whole with a new generation, which makes the journal stale (its
// header names the generation it belongs to); the next add starts a new
// journal file. Index files without a generation (written before journals)
// go with the journal whose header names none.
//
// Packs: a blob without an object file is read from the pack line that
// holds it (checked against its id as any object). A Store maps each id to
// its pack line when it first misses an object file, reading each pack
// once (and again only past where it read, should it have grown); a pack is
// never changed once a commit or reset has taken it in. Trees and commits
// are always object files.
//
// Staging lock: every change of an agent's index or ref (stage, reset,
// commit, checkout) holds the agent's staging lock, and a caller that makes
// several of them as one step (a snapshot: reset, one add per entry, commit)
// holds it across them (StagingHold), so that no other writer's change, in
// another object or process, falls in between. It is re-entrant on a thread
// and taken before the store's `lock`.
//
// Every file but the journal is written whole through a temporary file and
// a rename. Every
// object read is checked against its id; a missing or damaged object, ref or
// index raises StoreError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace objstore {

// A missing, damaged or unknown object, or an invalid id (ValueError in Python).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // `root`: file-system path of the store folder; made (with parents) when
  // missing, with its sub-folders.
  explicit Store(std::string root);

  const std::string& root() const noexcept { return root_; }

  // The file of the agent's staging lock (its folder is made when missing).
  std::string staging_lock_path(const std::string& agent) const;

  // Writes a blob object (its "type" member included) and returns its id.
  std::string put_blob(const json::Value& blob);
  // Stages a blob for the agent without writing its object (its bytes go to
  // the journal; the object is written when a commit or reset takes the
  // journal in); gives its id.
  std::string stage_blob(const std::string& agent, const json::Value& blob);
  // Blob object -> id (no write).
  static std::string blob_id(const json::Value& blob);

  // Stages a written blob for the agent.
  void stage(const std::string& agent, const std::string& blob_id);
  // The staged blobs, each as an entry map ("sha" then the blob's fields).
  json::Value staged_entries(const std::string& agent) const;
  // Clears the staging index; the next commit starts from an empty state.
  // What was staged is set aside and staged again once that commit is made
  // (or found to change nothing).
  void reset(const std::string& agent);

  // Commits what is staged; the new commit id, or nothing when the state
  // would not change.
  std::optional<std::string> commit(const std::string& agent, const std::string& message,
                                    const std::optional<std::string>& author);

  // Log entries of the agent's history, newest first, at most `limit`
  // (limit <= 0 gives none).
  json::Value log(const std::string& agent, std::int64_t limit) const;

  // The state of a commit: commit fields and its entries. `id`: a full id or
  // a unique prefix of at least 4 hexadecimal digits of one of the agent's
  // commits.
  json::Value export_state(const std::string& agent, const std::string& id) const;
  // export_state, after moving the agent's head to that commit (the staged
  // entries stay staged).
  json::Value checkout(const std::string& agent, const std::string& id);
  // Entries added and removed from commit a to commit b.
  json::Value diff(const std::string& agent, const std::string& a, const std::string& b) const;

 private:
  struct Commit {
    std::string id;
    std::string tree;
    std::optional<std::string> parent;
    json::Value object;
  };
  struct Index {
    bool fresh = false;
    std::vector<std::string> entries;
    std::vector<std::string> set_aside;  // staged before a reset, back after its commit
    std::string journal;                 // the generation of the journal that goes with it
  };
  // A line of the journal: a blob's id, and its bytes when its object is not
  // written yet.
  struct Staged {
    std::string id;
    std::string bytes;
  };
  // The index and its journal's lines, each id once (the index's first).
  struct Staging {
    Index index;
    std::vector<Staged> journal;
  };

  std::string object_path(const std::string& id) const;
  std::string ref_path(const std::string& agent) const;
  std::string index_path(const std::string& agent) const;

  std::string journal_path(const std::string& agent) const;

  std::string put_object(const json::Value& obj);
  // Writes the object whose compact bytes are `bytes` (id: their SHA-256).
  void put_bytes(const std::string& id, const std::string& bytes);
  json::Value read_object(const std::string& id, const char* type) const;
  Commit read_commit(const std::string& id) const;
  std::vector<std::string> read_tree(const std::string& id) const;
  json::Value entry_map(const std::string& blob_id) const;

  std::optional<std::string> read_head(const std::string& agent) const;
  void write_head(const std::string& agent, const std::string& commit_id);
  Index read_index(const std::string& agent) const;
  // The index and its journal. A damaged line raises, unless `tolerant`
  // (it is then left out).
  Staging read_staging(const std::string& agent, bool tolerant = false) const;
  // Appends a line to the journal that goes with `idx`.
  void journal(const std::string& agent, const Index& idx, const std::string& line);
  // Keeps the journal of `s` as a pack (durable when this returns), before an
  // index that names its blobs replaces the journal; true when there was
  // one to keep.
  bool pack_journal(const std::string& agent, const Staging& s);
  // Removes the journal's name once a kept journal has gone stale.
  void drop_journal(const std::string& agent) noexcept;
  // The bytes of a blob kept in a pack: an intact copy where one is, else a
  // damaged one; nothing when no pack holds it.
  std::optional<std::string> read_packed(const std::string& id) const;
  // Writes the index whole, with a new generation: the journal it had goes stale.
  void write_index(const std::string& agent, Index idx);

  std::string resolve(const std::string& agent, const std::string& id) const;
  json::Value state_of(const Commit& c) const;

  std::string root_;
  // Where each packed blob's bytes are: pack file, offset, length.
  struct PackedAt {
    std::uint32_t pack;
    std::uint64_t offset;
    std::uint32_t length;
  };
  struct Packs {
    std::mutex mu;
    std::vector<std::string> names;                          // packs read so far
    std::unordered_map<std::string, std::uint64_t> read_to;  // pack name -> bytes read
    std::unordered_multimap<std::string, PackedAt> at;       // each copy, first kept first
  };
  std::unique_ptr<Packs> packs_ = std::make_unique<Packs>();
};

// Holds an agent's staging lock while it lives (waits for another holder;
// re-entrant on the calling thread).
class StagingHold {
 public:
  StagingHold(const Store& store, const std::string& agent);

 private:
  io::ReentrantFileLock lock_;
};

}  // namespace objstore
}  // namespace orlith
