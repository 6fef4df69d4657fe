// The store's keyword search: the scan of the memory file
// (orlith/engine/memory/memory_scan.hpp), kept per file and used again while the
// file's version is unchanged; Python maps only for the results.
#include <algorithm>
#include <vector>

#include "orlith/bound/memory/recallbook.hpp"
#include "orlith/bound/memory/recallbook_partial.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/engine/memory/memory_scan.hpp"
#include "orlith/kit/pyjson.hpp"

namespace orlith::recallbook {

namespace {

// The kept scan `kept` of the file at `path` with the records that another
// writer appended since (`added`, see io::change_of) taken in; it stands
// for the file's version `now`. Null when the added bytes are not whole
// records ending the list (the caller reads the file whole). Called with
// the GIL and the list's read lock held.
std::shared_ptr<const MemoryScan> take_in_appended(ScanCache& cache, const std::string& path,
                                                   const std::shared_ptr<const MemoryScan>& kept,
                                                   const io::FileVersion& now, const io::Appendix& added,
                                                   const ReadLimits& limits, std::uint64_t generation) {
  const bool was_empty = added.from == 1;
  const std::size_t lead = was_empty ? 1 : 2;
  const std::string& b = added.bytes;
  if (kept->bytes.size() != added.from + (was_empty ? 1 : 2) || b.size() < lead + 2 ||
      b.compare(0, lead, was_empty ? "\n" : ",\n") != 0 || b.compare(b.size() - 2, 2, "\n]") != 0)
    return nullptr;
  const std::string_view items = std::string_view(b).substr(lead, b.size() - lead - 2);
  // Scanned with the GIL held: the locks held here are waited for with the
  // GIL, and the appended records are few.
  MemoryScan part;
  if (!scan_items(items, limits.max_depth, limits.max_int_digits, part)) return nullptr;
  // A scan that only the cache and this call hold grows where it is; one
  // that a search still uses is copied first.
  auto scan =
      kept.use_count() <= 2 ? std::const_pointer_cast<MemoryScan>(kept) : std::make_shared<MemoryScan>(*kept);
  append_scan(*scan, std::move(part), items, static_cast<std::size_t>(added.from) + lead, was_empty);
  cache.keep(path, now, scan, generation);
  return scan;
}

// The scan of the memory file at `path`: the kept one while the file holds
// the same version, else the file read again (under the store's lock) and
// scanned (without the GIL). Null with `present` true when the text holds
// no list (`top` tells what it holds) or the quick reader cannot read it
// (`bytes` then holds it for the full reader); null with `present` false
// when there is no file.
std::shared_ptr<const MemoryScan> current_scan(PyObject* self, std::string_view agent_id,
                                               const std::string& path, const ReadLimits& limits,
                                               bool& present, std::string& bytes, json::Kind& top) {
  ScanCache& cache = nb::inst_ptr<Recallbook>(nb::handle(self))->scans;
  std::shared_ptr<const MemoryScan> kept;
  io::FileVersion version;
  io::FileStamp before, after;
  bool have_bytes = false;
  std::uint64_t generation = 0;
  const io::EditSlot edits =
      memory::edit_slot(memory::note_slot(agent_lock_path(self, agent_id), ListKind::Memories));
  {
    ListReadLock read_lock(self, agent_id);
    StoreLock lock(self);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.scan->fits(limits.max_depth, limits.max_int_digits)) {
      kept = it->second.scan;
      version = it->second.version;
      generation = it->second.generation;
    }
    before = io::stamp_of(path);
    if (kept) {
      io::Appendix added;
      const io::Change change = io::change_of(version, before, path, 2, added, [&]() -> std::string_view {
        present = read_if_present(path, bytes);
        have_bytes = true;
        return bytes;
      });
      if (change == io::Change::Same) {
        cache.touch(path, kept, version);
        present = true;
        return kept;
      }
      // Grown by appends alone, unless a writer found another tool's edit
      // before its append: the file is read whole then.
      if (change == io::Change::Grown &&
          py::guard_nogil([&] { return io::edit_generation(edits); }) == generation) {
        if (auto grown = take_in_appended(cache, path, kept, version, added, limits, generation)) {
          present = true;
          return grown;
        }
      }
    }
    generation = py::guard_nogil([&] { return io::edit_generation(edits); });
    if (!have_bytes) present = read_if_present(path, bytes);
    after = io::stamp_of(path);
  }
  if (!present) return nullptr;
  auto scan = std::make_shared<MemoryScan>();
  bool scanned;
  {
    py::GilRelease nogil;
    scanned = scan_memories(bytes, limits.max_depth, limits.max_int_digits, *scan, top);
  }
  if (!scanned || top != json::Kind::Array) return nullptr;
  // Kept only when nothing changed the file while it was read.
  const bool settled = before.known && before == after;
  io::FileVersion read_version = io::version_of(after, bytes);
  // A list that can grow by appends ("[]", or ending in "\n]") is followed
  // by its tail.
  const bool empty = bytes == "[]";
  if (settled && (empty || (bytes.size() > 3 && bytes.compare(bytes.size() - 2, 2, "\n]") == 0)))
    read_version.mark = io::mark_of(path, after, empty ? 1 : 2, bytes);
  scan->bytes = std::move(bytes);
  if (settled) cache.keep(path, read_version, scan, generation);
  return scan;
}

}  // namespace

void scan_appended(PyObject* self, const std::string& path, const io::FileStamp& before,
                   const io::FileVersion& after, std::size_t at, std::string_view items,
                   std::uint64_t generation) {
  ScanCache& cache = nb::inst_ptr<Recallbook>(nb::handle(self))->scans;
  if (cache.entries.find(path) == cache.entries.end()) return;
  const ReadLimits limits = current_read_limits();
  MemoryScan part;
  bool scanned;
  {
    py::GilRelease nogil;
    scanned = scan_items(items, limits.max_depth, limits.max_int_digits, part);
  }
  // Looked up again: other threads may have changed the cache meanwhile.
  // From here on the GIL stays held, so no search takes the scan while it
  // grows.
  auto it = cache.entries.find(path);
  if (it == cache.entries.end()) return;
  ScanCache::Entry& e = it->second;
  // Only a scan of the file exactly as it was before the append, known by
  // its stamp alone, is carried over.
  if (!scanned || !after.stamp.known || e.version.racy || e.version.stamp != before ||
      e.scan->bytes.size() != before.size) {
    // A scan of an earlier version that can follow appends takes this one
    // in with the others at the next search.
    if (!scanned || e.version.stamp == before || !e.version.mark.followed() || e.version.racy)
      cache.entries.erase(it);
    return;
  }
  // A scan that nobody else holds grows where it is; one that a search
  // still uses is copied first.
  std::shared_ptr<MemoryScan> scan = e.scan.use_count() == 1 ? std::const_pointer_cast<MemoryScan>(e.scan)
                                                             : std::make_shared<MemoryScan>(*e.scan);
  append_scan(*scan, std::move(part), items, at, before.size == 2);
  e.scan = std::move(scan);
  e.version = after;
  e.generation = generation;
  e.used = ++cache.clock;
}

void report_passed_over(const std::vector<Flagged>& flagged) {
  for (const Flagged& f : flagged) {
    std::string who = f.id_is_text ? "Memory " + f.id : "Memory at position " + std::to_string(f.index);
    kDiag.err(who + ": " + kw::passed_over_text(f.passed));
  }
}

void ScanCache::keep(const std::string& path, const io::FileVersion& v,
                     std::shared_ptr<const MemoryScan> scan, std::uint64_t generation) {
  if (entries.size() >= kMaxFiles && entries.find(path) == entries.end()) {
    auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    entries.erase(oldest);
  }
  Entry& e = entries[path];
  e.version = v;
  e.scan = std::move(scan);
  e.generation = generation;
  e.used = ++clock;
}

void ScanCache::touch(const std::string& path, const std::shared_ptr<const MemoryScan>& scan,
                      const io::FileVersion& v) {
  // Another thread may have kept another scan meanwhile: its version stays.
  auto it = entries.find(path);
  if (it == entries.end() || it->second.scan != scan) return;
  it->second.version = v;
  it->second.used = ++clock;
}

nb::object keyword_search(PyObject* self, std::string_view agent_id, std::string_view query,
                          std::int64_t top_k, const std::optional<std::string>& memory_type) {
  // The stop words are the class's set as it is now (a host may change it).
  nb::object stop = py::getattr(self, "STOPWORDS");
  kw::Query q = kw::prepare_query(query, [&](std::string_view w) {
    nb::object word = py::str(w);
    int r = py::check_int(PySequence_Contains(stop.ptr(), word.ptr()));
    return r == 1;
  });
  const std::int64_t total_words = static_cast<std::int64_t>(q.words.size());

  std::string dir = ensure_agent(self, agent_id);
  const ReadLimits limits = current_read_limits();
  bool present = false;
  std::string bytes;
  json::Kind top = json::Kind::Array;
  std::shared_ptr<const MemoryScan> scan =
      current_scan(self, agent_id, list_file(dir, ListKind::Memories), limits, present, bytes, top);
  if (!present) return py::own(PyList_New(0));
  if (top == json::Kind::Null) raise_null_iter();
  if (top != json::Kind::Array)
    py::raise_type(std::string("_load_agent_data() must return list or None, not ") + kw::type_name(top));

  std::vector<Hit> hits;
  std::vector<Flagged> flagged;
  std::vector<json::Value> whole;  // only when the quick reader could not read the file
  if (scan) {
    const kw::GatherError* error = nullptr;
    {
      py::GilRelease nogil;
      score_prepared(*scan, q, memory_type, hits, flagged, error);
    }
    if (error) py::raise_gather_error(*error);
  } else {
    // The full reader gives the interpreter's error, or the records.
    json::Value v;
    py::parse_into(bytes, v);
    if (v.is_null()) raise_null_iter();
    if (!v.is_array())
      py::raise_type(std::string("_load_agent_data() must return list or None, not ") + kw::type_name(v));
    whole = std::move(v.array_items());
    bool failed = false;
    kw::GatherError gerr;
    {
      py::GilRelease nogil;
      score_records(whole, q, memory_type, hits, flagged, failed, gerr);
    }
    if (failed) py::raise_gather_error(gerr);
  }
  report_passed_over(flagged);
  {
    py::GilRelease nogil;
    rank_hits(hits);
  }

  const std::size_t n = num::first_n(hits.size(), top_k);
  // Whole records only for the results.
  std::vector<std::size_t> positions(n);
  for (std::size_t j = 0; j < n; ++j) positions[j] = hits[j].index;
  std::sort(positions.begin(), positions.end());
  std::vector<json::Value> records;
  if (scan) {
    py::GilRelease nogil;
    records.reserve(n);
    for (std::size_t pos : positions) records.push_back(scan->element(pos));
  }
  auto record_at = [&](std::size_t index) -> const json::Value& {
    if (!scan) return whole[index];
    auto it = std::lower_bound(positions.begin(), positions.end(), index);
    return records[static_cast<std::size_t>(it - positions.begin())];
  };
  nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  nb::object total = py::own(PyLong_FromLongLong(total_words));
  for (std::size_t j = 0; j < n; ++j) {
    const Hit& h = hits[j];
    nb::object d = to_py(record_at(h.index));
    nb::object score = py::own(PyFloat_FromDouble(h.score));
    nb::object matched = py::own(PyLong_FromLongLong(h.matched));
    py::check_int(PyDict_SetItemString(d.ptr(), "score", score.ptr()));
    py::check_int(PyDict_SetItemString(d.ptr(), "matched_words", matched.ptr()));
    py::check_int(PyDict_SetItemString(d.ptr(), "total_query_words", total.ptr()));
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(j), d.release().ptr());
  }
  return out;
}

// ---- the memories as the vector index's C++ road takes them

MemoryView::MemoryView(std::shared_ptr<const MemoryScan> scan, std::vector<std::size_t> positions)
    : scan_(std::move(scan)), positions_(std::move(positions)) {}
MemoryView::~MemoryView() = default;

bool MemoryView::id_text(std::size_t i, std::string_view& out) const noexcept {
  const PreparedMemory& m = scan_->memories[positions_[i]];
  if (!m.id_is_text) return false;
  out = m.id;
  return true;
}

nb::object MemoryView::object(std::size_t i) const {
  return py::guard([&] { return to_py(scan_->element(positions_[i])); });
}

const kw::Fields* MemoryView::fields(std::size_t i) const noexcept {
  const PreparedMemory& m = scan_->memories[positions_[i]];
  return m.state == PreparedMemory::Scored ? &m.fields : nullptr;
}

void MemoryView::report_passed_over() const {
  std::vector<Flagged> flagged;
  for (std::size_t pos : positions_) {
    const PreparedMemory& m = scan_->memories[pos];
    if (!m.passed.empty()) flagged.push_back(Flagged{pos, m.id_is_text, m.id, m.passed});
  }
  recallbook::report_passed_over(flagged);
}

std::unique_ptr<MemoryView> memory_view(PyObject* self, std::string_view agent_id,
                                        const std::optional<std::string>& memory_type) {
  std::string dir = ensure_agent(self, agent_id);
  bool present = false;
  std::string bytes;
  json::Kind top = json::Kind::Array;
  std::shared_ptr<const MemoryScan> scan = current_scan(self, agent_id, list_file(dir, ListKind::Memories),
                                                        current_read_limits(), present, bytes, top);
  if (!present) return std::make_unique<MemoryView>(nullptr, std::vector<std::size_t>());
  if (!scan) return nullptr;
  const bool filter = memory_type.has_value() && !memory_type->empty();
  std::vector<std::size_t> positions;
  positions.reserve(scan->memories.size());
  for (std::size_t i = 0; i < scan->memories.size(); ++i) {
    const PreparedMemory& m = scan->memories[i];
    // Elements that are not maps: the list as objects says what happens.
    if (m.state == PreparedMemory::NotMap) return nullptr;
    if (filter && !(m.has_type && m.type == *memory_type)) continue;
    positions.push_back(i);
  }
  return std::make_unique<MemoryView>(std::move(scan), std::move(positions));
}

}  // namespace orlith::recallbook
