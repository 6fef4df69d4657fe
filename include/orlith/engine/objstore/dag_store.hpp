// The versioned object store behind MemoryDAG: a content-addressed, git-like
// store in one folder. Pure C++ (no interpreter).
//
// Layout under the root folder:
//   objects/<2 hex>/<62 hex>   one object per file, named by the SHA-256 of
//                              its bytes (compact JSON): blobs, trees, commits
//   refs/<agent key>.json      {"agent_id": id, "head": commit id}
//   index/<agent key>.json     {"agent_id": id, "fresh": false, "entries": [blob ids],
//                               "journal": generation}
//   staging/<agent key>.log    the agent's staging journal (below)
//   packs/<64 hex>.pack        blobs kept in lines (below)
//   set-aside/<time>-<agent key>.txt  staged data that could not be read (below)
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
// head's entries followed by the staged ones not yet among them. A commit
// whose entries equal the head's (or that would be the first and empty) is
// not made.
//
// Steps: reset() starts a step of this Store object for the agent (a
// snapshot: reset, adds, commit). Until its commit, the step's adds are kept
// in memory only, and its commit records them alone and leaves the staging
// on disk as it was, so what other writers staged before or during the step
// goes into the next commit. A step ends with its commit (made or not, or
// failed) or the next reset; one begun under a staging lock the calling
// thread already held (StagingHold) also ends, unmade, once that hold is let
// go. A step cut short (killed, its commit failing, its caller failing
// between reset and commit) so leaves nothing behind. Index files of earlier
// builds may still say "fresh": true with a "set_aside" list (a step of
// theirs cut short): they are read as staging the set-aside entries, then
// the rest.
//
// Staging journal: an add writes nothing but one line to the agent's journal
// (io::journal_append: one data sync, however much is staged): the blob's
// id and its bytes ("<id> <compact JSON>"; an id alone for a blob the store
// holds already). The id is the SHA-256 of the bytes, so every line carries
// its own checksum, and a line counts only when it checks: one that does not
// at the journal's end (a torn write whose newline reached the disk) is left
// out and cut by the next add as a line without its newline is. The staging
// is the index's entries followed by the journal's, each id once. A commit
// takes the journal in: the journal file is kept as a pack (a second name
// under packs/, its folder synced once: its lines are durable already;
// where the file system refuses hard links, a copy written whole), and the
// index is rewritten whole with a new generation, which makes the journal
// stale (its header names the generation it belongs to); the next add
// starts a new journal file. Index files without a generation (written
// before journals) go with the journal whose header names none.
//
// Damaged staging: what is staged but cannot be read (a damaged journal
// line before the last, a staged id whose blob is missing or damaged, an
// index that does not parse) never stops a commit and is never taken for
// "nothing staged": the commit (or a read of the staged entries) writes it to
// a file under set-aside/, drops it from the staging, reports one notice
// line naming that file, and goes on with what is intact.
//
// Packs: a blob without an object file is read from the pack line that
// holds it (checked against its id as any object). A Store maps each id to
// its pack line when it first misses an object file, reading each pack
// once (and again only past where it read, should it have grown). A blob
// the store holds already (object file or an intact pack line) is not
// written again. Packs are folded: when a change leaves more than a few, the
// smaller ones are merged into one (each blob once, damaged lines dropped),
// so that their number stays small and their size follows the distinct
// content, however many commits there were.
//
// Staging lock: every change of an agent's index or ref (stage, commit,
// checkout) holds the agent's staging lock, and a caller that makes
// several of them as one step (a snapshot: reset, one add per entry, commit)
// holds it across them (StagingHold), so that no other writer's change, in
// another object or process, falls in between. It is re-entrant on a thread
// and taken before the store's `lock`.
//
// Every file but the journal is written whole through a temporary file and
// a rename. Every
// object read is checked against its id; a missing or damaged object or ref
// raises StoreError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/json.hpp"
#include "orlith/core/value_error.hpp"

namespace ORLITH_API orlith {
namespace objstore {

// A missing, damaged or unknown object, or an invalid id (ValueError in Python).
class StoreError : public err::ValueError {
 public:
  using err::ValueError::ValueError;
};

class Store {
 public:
  // Lines a call reports about staged data it set aside (one each).
  using Notices = std::vector<std::string>;

  // `root`: file-system path of the store folder; made (with parents) when
  // missing, with its sub-folders.
  explicit Store(std::string root);

  const std::string& root() const noexcept { return root_; }

  // The file of the agent's staging lock (its folder is made when missing).
  std::string staging_lock_path(const std::string& agent) const;

  // Writes a blob object (its "type" member included) and returns its id.
  std::string put_blob(const json::Value& blob);
  // Stages a blob for the agent without writing its object (its bytes go to
  // the journal, unless the store holds the blob already; the journal is
  // kept as a pack when a commit takes it in), or into the agent's step;
  // gives its id.
  std::string stage_blob(const std::string& agent, const json::Value& blob, Notices* notices = nullptr);
  // Blob object -> id (no write).
  static std::string blob_id(const json::Value& blob);

  // Stages a written blob for the agent (or into its step). An index that
  // does not parse is set aside first (see above), with a line in `notices`.
  void stage(const std::string& agent, const std::string& blob_id, Notices* notices = nullptr);
  // The staged blobs (the step's, while one is open), each as an entry map
  // ("sha" then the blob's fields). Staged data that cannot be read is set
  // aside first (see above), with a line in `notices`.
  json::Value staged_entries(const std::string& agent, Notices* notices = nullptr);
  // Starts a step for the agent: the next commit records only what is added
  // from now on. Nothing staged before is dropped (see above).
  void reset(const std::string& agent);

  // Commits what is staged (or the step); the new commit id, or nothing when
  // the state would not change. Staged data that cannot be read is set
  // aside, with a line in `notices`, and the rest committed.
  std::optional<std::string> commit(const std::string& agent, const std::string& message,
                                    const std::optional<std::string>& author, Notices* notices = nullptr);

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

  // Packs left at most this many by a fold.
  static constexpr std::size_t kPacksBeforeFold = 8;

 private:
  struct Commit {
    std::string id;
    std::string tree;
    std::optional<std::string> parent;
    json::Value object;
  };
  struct Index {
    std::vector<std::string> entries;  // (an earlier build's set-aside ones first)
    std::string journal;               // the generation of the journal that goes with it
  };
  // A line of the journal: a blob's id, and its bytes when its object is not
  // written yet.
  struct Staged {
    std::string id;
    std::string bytes;
  };
  // What is staged but cannot be read.
  struct Damage {
    std::vector<std::string> lines;    // journal lines that do not check
    std::vector<std::string> ids;      // staged ids whose blob is missing or damaged
    std::optional<std::string> index;  // the bytes of an index that does not parse
    bool any() const { return !lines.empty() || !ids.empty() || index.has_value(); }
  };
  // The index and its journal's lines, each id once (the index's first).
  struct Staging {
    Index index;
    std::vector<Staged> journal;
    Damage damage;
  };
  // An open step (reset() to its commit): its adds, in order, each once.
  struct Step {
    std::vector<Staged> entries;
    std::unordered_set<std::string> ids;
    std::thread::id thread;
    std::uint64_t hold = 0;  // the staging hold it was begun under; 0: none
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
  // True when the store holds an intact copy of the blob: its object file,
  // or a pack line.
  bool holds(const std::string& id) const;

  std::optional<std::string> read_head(const std::string& agent) const;
  void write_head(const std::string& agent, const std::string& commit_id);
  Index read_index(const std::string& agent) const;
  // The index and its journal. What cannot be read goes to `damage` (the
  // journal's last line that does not check is left out as torn), staged
  // ids whose blob cannot be read among it when `check_blobs`.
  Staging read_staging(const std::string& agent, bool check_blobs) const;
  // Appends a line to the journal that goes with `idx`.
  void journal(const std::string& agent, const Index& idx, const std::string& line);
  // Keeps the journal of `s` as a pack (durable when this returns), before an
  // index that names its blobs replaces the journal; true when there was
  // one to keep.
  bool pack_journal(const std::string& agent, const Staging& s);
  // Removes the journal's name once a kept journal has gone stale.
  void drop_journal(const std::string& agent) noexcept;
  // Writes what `s` could not read to a file under set-aside/ and a line
  // naming it to `notices`, and rewrites the staging with the rest. Holds
  // the locks of a change.
  void set_aside(const std::string& agent, Staging& s, Notices* notices);
  // Writes the blobs `lines` ("<id> <bytes>\n" each) as a new pack.
  void write_pack(const std::string& lines);
  // Folds the packs when there are more than kPacksBeforeFold (under the
  // store's lock).
  void fold_packs();
  // The bytes of a blob kept in a pack: an intact copy where one is, else a
  // damaged one; nothing when no pack holds it. `look_again`: read the packs
  // made (or grown) since when it is not mapped yet; otherwise that only
  // when the packs folder changed since.
  std::optional<std::string> read_packed(const std::string& id, bool look_again = true) const;
  // Writes the index whole, with a new generation (set in `idx`): the
  // journal it had goes stale.
  void write_index(const std::string& agent, Index& idx);
  // The index, for a change under the locks; one that does not parse is set
  // aside first.
  Index index_for_change(const std::string& agent, Notices* notices);

  // The agent's open step (one begun under a hold that is gone is dropped).
  // Call with steps_->mu held.
  Step* open_step(const std::string& agent);
  std::optional<std::string> commit_step(const std::string& agent, Step step, const std::string& message,
                                         const std::optional<std::string>& author, Notices* notices);
  // Writes tree and commit and moves the head.
  std::string make_commit(const std::string& agent, const std::vector<std::string>& entries,
                          const std::optional<std::string>& head, const std::string& message,
                          const std::optional<std::string>& author);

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
    std::int64_t folder_mtime = -1;                          // packs/ as last listed (ns)
  };
  std::unique_ptr<Packs> packs_ = std::make_unique<Packs>();
  struct Steps {
    std::mutex mu;
    std::unordered_map<std::string, Step> by_agent;
  };
  std::unique_ptr<Steps> steps_ = std::make_unique<Steps>();
};

// Holds an agent's staging lock while it lives (waits for another holder;
// re-entrant on the calling thread).
class StagingHold {
 public:
  StagingHold(const Store& store, const std::string& agent);
  ~StagingHold();
  StagingHold(const StagingHold&) = delete;
  StagingHold& operator=(const StagingHold&) = delete;

  // The calling thread's outermost hold of the lock file `path` (a number
  // no other hold ever has), or 0 when it holds none.
  static std::uint64_t current(const std::string& path);

 private:
  std::string path_;
  io::ReentrantFileLock lock_;
};

}  // namespace objstore
}  // namespace orlith
