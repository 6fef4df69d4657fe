// The chunk cache shared by every agent of a code-context store root (see
// code_contexts.hpp).
//
// One file, <root>/chunk_cache/chunks.log, of whole lines that only grows
// (io::journal_append): a header line, then one line per cached entry,
//
//   <checksum>\t<hash id as JSON text>\t<chunk as JSON text>\n
//
// where the checksum is the first 16 hexadecimal digits of the SHA-256 of
// what follows the first tab. A later line of an id replaces an earlier one.
// A call caches all its chunks with one append and one sync of the file's
// data, so an ingestion costs one sync for the cache, not one safe replace
// per chunk. A line that a crash cut short, or whose bytes a power cut left
// wrong, fails its checksum or its key and reads as a miss; the next append
// cuts a last line without its newline off. Readers take no lock: they read
// whole lines only.
//
// Each process keeps an index of the file (id -> where its last line is)
// and reads only what was appended since it last looked; a file that shrank
// or was replaced is read again whole, and so is one whose line at a known
// place no longer holds its id. When most of the file is lines that later
// lines replaced, the writer rewrites it with the live lines alone.
//
// Entries of the earlier form, one file per id named by the SHA-256 of the
// id, are still read when the log has no line for the id; nothing writes
// them any more.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/engine/code/code_contexts.hpp"

namespace orlith::code {
namespace {

using json::Value;

constexpr std::string_view kHeader = "chunk cache 1\n";
constexpr std::size_t kSumDigits = 16;
// A log is rewritten with its live lines when it is larger than this and
// most of it is replaced lines.
constexpr unsigned long long kCompactFrom = 4ull << 20;
// What a look at the log reads at a time.
constexpr std::size_t kWindow = 4u << 20;

std::string log_path(std::string_view root) { return io::join(io::join(root, "chunk_cache"), "chunks.log"); }

// The file of an id in the earlier form.
std::string entry_file(std::string_view root, std::string_view hash_id) {
  return io::join(io::join(root, "chunk_cache"), ids::sha256_hex(hash_id) + ".json");
}

std::string checksum(std::string_view payload) { return ids::sha256_hex(payload).substr(0, kSumDigits); }

using io::Fd;

// `n` bytes at `at`; false when the file ends before (or on a read error,
// with errno set).
bool pread_exact(int fd, std::string& out, std::size_t n, unsigned long long at) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = 0;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Where an id's last line is: the bytes from `at` up to its newline.
struct Span {
  unsigned long long at = 0;
  std::size_t len = 0;
};

// What a process knows of one log file.
struct Index {
  unsigned long long dev = 0, ino = 0;
  unsigned long long scanned = 0;  // read up to here: the end of a whole line (0: nothing)
  unsigned long long live = 0;     // bytes of the lines that `spans` points at
  std::unordered_map<std::string, Span> spans;
};

std::mutex g_mu;
std::unordered_map<std::string, Index>& indexes() {
  static auto* m = new std::unordered_map<std::string, Index>();  // lives for the process
  return *m;
}
// Logs whose index is kept at most (a host on many roots reads the rest again).
constexpr std::size_t kMaxIndexes = 64;

// A fork while another thread holds the mutex would leave the child a mutex
// nobody releases: the fork waits for it instead.
const int g_fork_guard = ::pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, [] { g_mu.unlock(); });

Index& index_of(const std::string& path) {
  auto& m = indexes();
  if (m.size() >= kMaxIndexes && m.find(path) == m.end()) m.clear();
  return m[path];
}

// The id of a line (what follows the first tab, up to the second), or false.
bool line_key(std::string_view line, std::string& key) {
  const std::size_t a = line.find('\t');
  if (a != kSumDigits) return false;
  const std::size_t b = line.find('\t', a + 1);
  if (b == std::string_view::npos) return false;
  Value v;
  json::ParseError err;
  if (!json::parse(line.substr(a + 1, b - a - 1), v, err) || !v.is_string()) return false;
  key = v.as_string();
  return true;
}

// Brings `ix` up to the file open as `fd` (the caller holds g_mu): what was
// appended since is read; a file that is another, shrank, or does not open
// with the header is read from its start (or holds nothing).
void catch_up(int fd, const struct stat& st, Index& ix) {
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (ix.dev != static_cast<unsigned long long>(st.st_dev) ||
      ix.ino != static_cast<unsigned long long>(st.st_ino) || size < ix.scanned) {
    ix = Index{};
    ix.dev = static_cast<unsigned long long>(st.st_dev);
    ix.ino = static_cast<unsigned long long>(st.st_ino);
  }
  if (ix.scanned == 0) {
    std::string head;
    if (size < kHeader.size() || !pread_exact(fd, head, kHeader.size(), 0) || head != kHeader) return;
    ix.scanned = kHeader.size();
  }
  // In windows, so that a first look at a large log holds little of it.
  std::size_t window = kWindow;
  std::string bytes, key;
  while (ix.scanned < size) {
    const auto want = static_cast<std::size_t>(std::min<unsigned long long>(size - ix.scanned, window));
    if (!pread_exact(fd, bytes, want, ix.scanned)) return;
    const std::size_t end = bytes.rfind('\n');
    if (end == std::string::npos) {
      if (want == size - ix.scanned) return;  // a line still being written, or cut short
      window *= 2;                            // a line longer than the window
      continue;
    }
    std::size_t pos = 0;
    while (pos <= end) {
      const std::size_t nl = bytes.find('\n', pos);
      const std::string_view line(bytes.data() + pos, nl - pos);
      if (line_key(line, key)) {
        Span& s = ix.spans[key];
        ix.live -= s.len;
        s = {ix.scanned + pos, line.size()};
        ix.live += s.len;
      }
      pos = nl + 1;
    }
    ix.scanned += end + 1;
  }
}

// The chunk of `hash_id` in a line, or null: the checksum, the id and the
// chunk's own "hash_id" must all agree.
Value chunk_of_line(std::string_view line, std::string_view hash_id) {
  std::string key;
  if (!line_key(line, key) || key != hash_id) return Value::null();
  const std::string_view payload = line.substr(kSumDigits + 1);
  if (checksum(payload) != line.substr(0, kSumDigits)) return Value::null();
  const std::size_t tab = payload.find('\t');
  Value v;
  json::ParseError err;
  if (!json::parse(payload.substr(tab + 1), v, err) || !v.is_object()) return Value::null();
  const Value* id = v.find("hash_id");
  if (!id || !id->is_string() || id->as_string() != hash_id) return Value::null();
  return v;
}

// The bytes of a file of the earlier form; empty when there is none.
std::string entry_bytes(const std::string& path) {
  try {
    return io::read_own(path);
  } catch (const io::Error& e) {
    // None, or a link or special file at its name: no entry of ours.
    if (e.err == ENOENT || e.err == ENOTDIR || e.err == EISDIR || !e.reason.empty()) return {};
    throw;
  }
}

// The cached chunk in the earlier form's `bytes`, or null (damaged, or of
// another id).
Value chunk_of_entry(std::string_view bytes, std::string_view hash_id) {
  Value v;
  json::ParseError err;
  if (bytes.empty() || !json::parse(bytes, v, err) || !v.is_object()) return Value::null();
  const Value* id = v.find("hash_id");
  if (!id || !id->is_string() || id->as_string() != hash_id) return Value::null();
  return v;
}

// The log open for reading; fd -1 when there is none.
struct OpenLog {
  int fd = -1;
  struct stat st{};
};

OpenLog open_log(const std::string& path) {
  OpenLog l;
  // An own file: a link or a pipe in the log's place is refused, never
  // followed or waited on.
  try {
    l.fd = io::open_own(path, O_RDONLY);
  } catch (const io::Error& e) {
    if (e.err == ENOENT || e.err == ENOTDIR) return l;
    throw;
  }
  if (::fstat(l.fd, &l.st) != 0) {
    const int err = errno;
    ::close(l.fd);
    throw io::Error(err, path);
  }
  if (!S_ISREG(l.st.st_mode)) {
    ::close(l.fd);
    throw io::Error(S_ISDIR(l.st.st_mode) ? EISDIR : EINVAL, path);
  }
  return l;
}

// The chunk of `hash_id` in the log (the caller holds g_mu), or null; its
// line's text goes to `line_out` when there is one. A known place that no
// longer holds the id makes the index be read again.
Value from_log(int fd, const struct stat& st, Index& ix, std::string_view hash_id, std::string* line_out) {
  for (int round = 0; round < 2; ++round) {
    catch_up(fd, st, ix);
    auto it = ix.spans.find(std::string(hash_id));
    if (it == ix.spans.end()) return Value::null();
    std::string line;
    if (pread_exact(fd, line, it->second.len, it->second.at)) {
      Value v = chunk_of_line(line, hash_id);
      if (!v.is_null()) {
        if (line_out) *line_out = std::move(line);
        return v;
      }
      std::string key;
      if (line_key(line, key) && key == hash_id) return v;  // the id's line, damaged: a miss
    }
    ix = Index{};  // the file is not what the index says: read it again
  }
  return Value::null();
}

// Rewrites the log with its live lines alone, in their order (the caller
// holds the cache's lock and g_mu, and `ix` is current for `fd`).
void compact(const std::string& path, int fd, Index& ix) {
  std::vector<Span> live;
  live.reserve(ix.spans.size());
  for (const auto& e : ix.spans) live.push_back(e.second);
  std::sort(live.begin(), live.end(), [](const Span& a, const Span& b) { return a.at < b.at; });
  std::string text(kHeader);
  text.reserve(kHeader.size() + ix.live + live.size());
  std::string line;
  for (const Span& s : live) {
    if (!pread_exact(fd, line, s.len, s.at)) return;  // left as it is
    text += line;
    text += '\n';
  }
  io::write_own(path, text);
  ix = Index{};  // a new file: the next look reads it
}

}  // namespace

void cache_chunks(std::string_view root, std::vector<std::pair<std::string, Value>> chunks) {
  if (chunks.empty()) return;
  const std::string dir = io::join(root, "chunk_cache");
  const std::string path = log_path(root);
  FolderLock lock(dir);
  // What this call appends, by id (a later chunk of an id in the same call
  // replaces an earlier one, as it would one in the file).
  std::unordered_map<std::string, std::string> pending;
  std::vector<std::string> order;
  {
    OpenLog l = open_log(path);
    Fd keep(l.fd);
    std::lock_guard<std::mutex> lk(g_mu);
    Index& ix = index_of(path);
    for (auto& [hash_id, chunk] : chunks) {
      std::string payload = json::write(Value::string(hash_id), json::Style::Compact);
      payload += '\t';
      std::string stored;  // the id's entry now, as its line holds it after the checksum
      Value was = Value::null();
      if (auto p = pending.find(hash_id); p != pending.end()) {
        stored = p->second;
        json::ParseError err;
        if (!json::parse(std::string_view(stored).substr(stored.find('\t') + 1), was, err))
          was = Value::null();
      } else if (l.fd >= 0) {
        std::string line;
        was = from_log(l.fd, l.st, ix, hash_id, &line);
        if (!line.empty()) stored = line.substr(kSumDigits + 1);
      }
      if (stored.empty()) was = chunk_of_entry(entry_bytes(entry_file(root, hash_id)), hash_id);
      if (!chunk.find("vector")) {
        // A vector seeded earlier stays with its chunk.
        if (const Value* v = was.is_object() ? was.find("vector") : nullptr) chunk.set("vector", *v);
      }
      json::write(chunk, json::Style::Compact, payload);
      if (payload == stored) continue;  // the same chunk again: nothing to write
      if (pending.find(hash_id) == pending.end()) order.push_back(hash_id);
      pending[hash_id] = std::move(payload);
    }
  }
  if (order.empty()) return;
  std::string lines;
  for (const std::string& id : order) {
    const std::string& payload = pending[id];
    lines += checksum(payload);
    lines += '\t';
    lines += payload;
    lines += '\n';
  }
  // One append, one sync of the file's data (the folder's, when the file is
  // new, by the caller's FolderSyncScope or now).
  io::journal_append(path, kHeader, lines);
  OpenLog l = open_log(path);
  Fd keep(l.fd);
  if (l.fd < 0) return;
  std::lock_guard<std::mutex> lk(g_mu);
  Index& ix = index_of(path);
  catch_up(l.fd, l.st, ix);
  const auto size = static_cast<unsigned long long>(l.st.st_size);
  if (size > kCompactFrom && ix.live * 2 < size) compact(path, l.fd, ix);
}

void cache_chunk(std::string_view root, std::string_view hash_id, Value chunk) {
  std::vector<std::pair<std::string, Value>> one;
  one.emplace_back(std::string(hash_id), std::move(chunk));
  cache_chunks(root, std::move(one));
}

Value cached_chunk(std::string_view root, std::string_view hash_id) {
  const std::string path = log_path(root);
  {
    OpenLog l = open_log(path);
    Fd keep(l.fd);
    if (l.fd >= 0) {
      std::lock_guard<std::mutex> lk(g_mu);
      Value v = from_log(l.fd, l.st, index_of(path), hash_id, nullptr);
      if (!v.is_null()) return v;
    }
  }
  return chunk_of_entry(entry_bytes(entry_file(root, hash_id)), hash_id);
}

}  // namespace orlith::code
