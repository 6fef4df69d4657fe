// The store's keyword search. One reading pass over the memory file keeps,
// per memory, only what the score reads (its lower-cased texts, importance
// factor and type, or the error the interpreter would raise for it); that
// scan is kept per file and used again while the file's version is
// unchanged, so a question over an unchanged file parses nothing. Whole
// records are built afterwards for the results alone, and Python maps only
// for those.
#include <algorithm>
#include <vector>

#include "orlith/core/json_sax.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"
#include "orlith/glue/pyjson.hpp"
#include "partial.hpp"
#include "store.hpp"

namespace orlith::recallbook {

// One memory as the keyword search reads it.
struct PreparedMemory {
  enum State : std::uint8_t { Scored, Failing, NotMap };
  State state = Scored;
  bool has_type = false;    // "memory_type" is present and a text
  bool id_is_text = false;  // "id" is present and a text
  std::uint32_t error = 0;  // Failing / NotMap: its error in MemoryScan::errors
  std::string type;
  std::string id;
  kw::Fields fields;  // Scored
};

// What the keyword search keeps of one version of a memory file: the bytes
// (the results' records are read from them) and each memory prepared.
struct MemoryScan {
  std::string bytes;
  std::vector<PreparedMemory> memories;
  std::vector<kw::GatherError> errors;
  std::vector<std::size_t> starts;  // where each element's text starts in `bytes`
  // A scan stands for the file only under read limits that let it through.
  std::size_t deepest = 0;
  std::size_t longest_int = 0;
  bool fits(const ReadLimits& l) const {
    return deepest <= l.max_depth && (l.max_int_digits == 0 || longest_int <= l.max_int_digits);
  }
  // The whole element at `index`, read from its own text.
  json::Value element(std::size_t index) const {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t end = index + 1 < starts.size() ? starts[index + 1] : bytes.size();
    while (end > starts[index] && space(bytes[end - 1])) --end;
    --end;  // the ',' before the next element, or the list's closing ']'
    while (end > starts[index] && space(bytes[end - 1])) --end;
    json::Value v;
    json::ParseError err;
    if (!json::parse(std::string_view(bytes).substr(starts[index], end - starts[index]), v, err))
      throw std::logic_error("a scanned element no longer parses");
    return v;
  }
};

namespace {

struct Hit {
  std::size_t index;
  double score;  // rounded to 3 decimals, as ranked
  std::int64_t matched;
};

// The members of a memory that the score reads.
enum Slot : int {
  kRestatement,
  kContent,
  kKeywords,
  kTopic,
  kPersons,
  kImportance,
  kType,
  kId,
  kSlots,
  kNone = -1
};

int slot_of(std::string_view k) {
  switch (k.size()) {
    case 2:
      return k == "id" ? kId : kNone;
    case 5:
      return k == "topic" ? kTopic : kNone;
    case 7:
      if (k == "content") return kContent;
      if (k == "persons") return kPersons;
      return kNone;
    case 8:
      return k == "keywords" ? kKeywords : kNone;
    case 10:
      return k == "importance" ? kImportance : kNone;
    case 11:
      return k == "memory_type" ? kType : kNone;
    case 20:
      return k == "lossless_restatement" ? kRestatement : kNone;
    default:
      return kNone;
  }
}

struct Text {
  std::size_t off = 0, len = 0;
};

// One member value as far as the score needs it.
struct Member {
  bool present = false;
  json::Kind kind = json::Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  Text text;                           // String, or BigInt digits
  std::size_t children = 0;            // containers: direct items
  std::vector<json::Kind> item_kinds;  // keywords/persons: kinds of the items (keys: String)
  std::vector<Text> item_texts;        // ... and their texts

  void reset(json::Kind k) {
    present = true;
    kind = k;
    children = 0;
    item_kinds.clear();
    item_texts.clear();
  }
  bool truthy() const {
    switch (kind) {
      case json::Kind::Null:
        return false;
      case json::Kind::Bool:
        return b;
      case json::Kind::Int:
        return i != 0;
      case json::Kind::BigInt:
        return true;
      case json::Kind::Float:
        return d != 0.0;
      case json::Kind::String:
        return text.len != 0;
      default:
        return children != 0;
    }
  }
};

// The memories of a list file as the keyword search reads them.
class PrepareSink {
 public:
  std::size_t max_int_digits = 0;
  json::Kind top = json::Kind::Null;
  std::vector<PreparedMemory> memories;
  std::vector<kw::GatherError> errors;
  std::size_t deepest = 0;      // the deepest nesting seen
  std::size_t longest_int = 0;  // the most digits of an int seen

  bool null_value() {
    return scalar(json::Kind::Null, [](Member&) {});
  }
  bool bool_value(bool v) {
    return scalar(json::Kind::Bool, [v](Member& m) { m.b = v; });
  }
  bool int_value(int64_t v) {
    return scalar(json::Kind::Int, [v](Member& m) { m.i = v; });
  }
  bool big_int_value(std::string_view digits) {
    std::size_t n = digits.size() - (!digits.empty() && digits[0] == '-' ? 1 : 0);
    if (max_int_digits != 0 && n > max_int_digits) return false;  // the full reader decides
    longest_int = std::max(longest_int, n);
    return scalar(json::Kind::BigInt, [&](Member& m) { m.text = keep(digits); });
  }
  bool float_value(double v) {
    return scalar(json::Kind::Float, [v](Member& m) { m.d = v; });
  }
  bool string_value(std::string_view s, json::StrKind) {
    return scalar(
        json::Kind::String, [&](Member& m) { m.text = keep(s); }, s);
  }
  bool key(std::string_view k, json::StrKind) {
    if (depth_ == 2 && in_object_) {
      slot_ = slot_of(k);
    } else if (depth_ == 3 && item_slot_ != kNone) {
      // A map member of keywords/persons: iterating it gives its keys.
      Member& m = members_[item_slot_];
      m.children++;
      if (collect_items_) {
        m.item_kinds.push_back(json::Kind::String);
        m.item_texts.push_back(keep(k));
      }
      in_map_items_ = true;
    }
    return true;
  }
  bool start_array() { return start(json::Kind::Array); }
  bool start_object() { return start(json::Kind::Object); }
  bool end_array() { return end(); }
  bool end_object() { return end(); }
  void value_at(std::size_t pos) {
    if (depth_ == 1 && top == json::Kind::Array) starts.push_back(pos);
  }
  std::vector<std::size_t> starts;

 private:
  Text keep(std::string_view s) {
    Text t{arena_.size(), s.size()};
    arena_.append(s);
    return t;
  }
  std::string_view view(Text t) const { return std::string_view(arena_).substr(t.off, t.len); }

  template <class Fill>
  bool scalar(json::Kind k, Fill fill, std::string_view item_text = {}) {
    if (depth_ == 0) {
      top = k;
    } else if (depth_ == 1) {
      if (top == json::Kind::Array) non_map_element(k);
    } else if (depth_ == 2 && in_object_ && slot_ != kNone) {
      Member& m = members_[slot_];
      m.reset(k);
      fill(m);
      slot_ = kNone;
    } else if (depth_ == 3 && item_slot_ != kNone) {
      if (in_map_items_) {
        in_map_items_ = false;  // the value of a map member: not an item
      } else {
        Member& m = members_[item_slot_];
        m.children++;
        if (collect_items_) {
          m.item_kinds.push_back(k);
          m.item_texts.push_back(k == json::Kind::String ? keep(item_text) : Text{});
        }
      }
    }
    return true;
  }

  bool start(json::Kind k) {
    if (depth_ == 0) {
      top = k;
    } else if (depth_ == 1 && top == json::Kind::Array) {
      if (k == json::Kind::Object) {
        in_object_ = true;
        for (auto& m : members_) m.present = false;
        arena_.clear();
      } else {
        non_map_element(k);
      }
    } else if (depth_ == 2 && in_object_ && slot_ != kNone) {
      members_[slot_].reset(k);
      item_slot_ = slot_;
      collect_items_ = slot_ == kKeywords || slot_ == kPersons;
      in_map_items_ = false;
      slot_ = kNone;
    } else if (depth_ == 3 && item_slot_ != kNone) {
      if (in_map_items_) {
        in_map_items_ = false;
      } else {
        Member& m = members_[item_slot_];
        m.children++;
        if (collect_items_) {
          m.item_kinds.push_back(k);
          m.item_texts.push_back(Text{});
        }
      }
    }
    ++depth_;
    deepest = std::max(deepest, static_cast<std::size_t>(depth_));
    return true;
  }

  bool end() {
    --depth_;
    if (depth_ == 2) {
      item_slot_ = kNone;
    } else if (depth_ == 1 && top == json::Kind::Array && in_object_) {
      in_object_ = false;
      finish_memory();
    }
    return true;
  }

  // An element that is not a map: the search fails on it whatever the filter.
  void non_map_element(json::Kind k) {
    PreparedMemory& p = memories.emplace_back();
    p.state = PreparedMemory::NotMap;
    p.error = record_error(kw::GatherError::Type::Attribute,
                           std::string("'") + kw::type_name(k) + "' object has no attribute 'get'");
  }

  std::uint32_t record_error(kw::GatherError::Type t, std::string msg) {
    kw::GatherError& e = errors.emplace_back();
    e.type = t;
    e.message = std::move(msg);
    return static_cast<std::uint32_t>(errors.size() - 1);
  }
  bool fail(kw::GatherError::Type t, std::string msg) {
    error_ = record_error(t, std::move(msg));
    return false;
  }
  bool no_lower(json::Kind k) {
    return fail(kw::GatherError::Type::Attribute,
                std::string("'") + kw::type_name(k) + "' object has no attribute 'lower'");
  }

  // Lower-cases the items of keywords/persons into `add`.
  template <class Add>
  bool gather_items(const Member& m, Add add) {
    if (!m.present) return true;
    switch (m.kind) {
      case json::Kind::Array:
      case json::Kind::Object:
        for (std::size_t i = 0; i < m.item_kinds.size(); ++i) {
          if (m.item_kinds[i] != json::Kind::String) return no_lower(m.item_kinds[i]);
          text::lower_into(view(m.item_texts[i]), add());
        }
        return true;
      case json::Kind::String: {
        std::string_view s = view(m.text);
        std::size_t pos = 0;
        while (pos < s.size()) {
          std::size_t start = pos;
          text::decode(s, pos);
          text::lower_into(s.substr(start, pos - start), add());
        }
        return true;
      }
      default:
        return fail(kw::GatherError::Type::Type,
                    std::string("'") + kw::type_name(m.kind) + "' object is not iterable");
    }
  }

  bool gather(kw::Fields& f) {
    const Member* c = &members_[kRestatement];
    if (!c->present || !c->truthy()) c = &members_[kContent];
    if (c->present) {
      if (c->kind != json::Kind::String) return no_lower(c->kind);
      text::lower_into(view(c->text), f.content);
    }
    if (!gather_items(members_[kKeywords], [&]() -> std::string& { return f.add_keyword(); })) return false;
    const Member& t = members_[kTopic];
    if (t.present) {
      if (t.kind != json::Kind::String) return no_lower(t.kind);
      text::lower_into(view(t.text), f.topic);
    }
    if (!gather_items(members_[kPersons], [&]() -> std::string& { return f.add_person(); })) return false;
    const Member& imp = members_[kImportance];
    if (imp.present) {
      json::Value v;
      switch (imp.kind) {
        case json::Kind::Bool:
          v = json::Value::boolean(imp.b);
          break;
        case json::Kind::Int:
          v = json::Value::integer(imp.i);
          break;
        case json::Kind::Float:
          v = json::Value::floating(imp.d);
          break;
        case json::Kind::BigInt:
          v = json::Value::big_integer(std::string(view(imp.text)));
          break;
        case json::Kind::String:
          v = json::Value::string(std::string());
          break;
        case json::Kind::Array:
          v = json::Value::make_array();
          break;
        case json::Kind::Object:
          v = json::Value::make_object();
          break;
        default:
          break;
      }
      kw::GatherError e;
      if (!kw::importance_factor(&v, f.importance_factor, e)) return fail(e.type, e.message);
    }
    return true;
  }

  void finish_memory() {
    PreparedMemory& p = memories.emplace_back();
    const Member& mt = members_[kType];
    if (mt.present && mt.kind == json::Kind::String) {
      p.has_type = true;
      p.type = std::string(view(mt.text));
    }
    const Member& id = members_[kId];
    if (id.present && id.kind == json::Kind::String) {
      p.id_is_text = true;
      p.id = std::string(view(id.text));
    }
    if (!gather(p.fields)) {
      p.state = PreparedMemory::Failing;
      p.error = error_;
    }
  }

  int depth_ = 0;
  bool in_object_ = false;
  int slot_ = kNone;
  int item_slot_ = kNone;
  bool collect_items_ = false;
  bool in_map_items_ = false;
  std::uint32_t error_ = 0;
  Member members_[kSlots];
  std::string arena_;
};

// Scores the prepared memories as the interpreter walks the list: the first
// memory that passes the filter and cannot be scored (or any element that is
// not a map) ends the search with its error.
void score_prepared(const MemoryScan& scan, const kw::Query& q, const std::optional<std::string>& memory_type,
                    std::vector<Hit>& hits, const kw::GatherError*& error) {
  const bool filter = memory_type.has_value() && !memory_type->empty();
  const std::size_t n = scan.memories.size();
  for (std::size_t i = 0; i < n; ++i) {
    const PreparedMemory& m = scan.memories[i];
    if (m.state == PreparedMemory::NotMap) {
      error = &scan.errors[m.error];
      return;
    }
    if (filter && !(m.has_type && m.type == *memory_type)) continue;
    if (m.state == PreparedMemory::Failing) {
      error = &scan.errors[m.error];
      return;
    }
    kw::Score s = kw::score(q, m.fields);
    if (s.kept) hits.push_back(Hit{i, num::round3(s.score), s.matched});
  }
}

[[noreturn]] void raise_gather(const kw::GatherError& e) {
  py::set_gather_error(e);
  py::raise_pending();
}

// The same search over records already read whole.
void score_records(const std::vector<json::Value>& items, const kw::Query& q,
                   const std::optional<std::string>& memory_type, std::vector<Hit>& hits, bool& failed,
                   kw::GatherError& gerr) {
  const bool filter = memory_type.has_value() && !memory_type->empty();
  kw::Fields f;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& m = items[i];
    if (filter) {
      if (!m.is_object()) {
        gerr.type = kw::GatherError::Type::Attribute;
        gerr.message = std::string("'") + kw::type_name(m) + "' object has no attribute 'get'";
        failed = true;
        return;
      }
      const json::Value* t = m.find("memory_type");
      if (t == nullptr || !t->is_string() || t->as_string() != *memory_type) continue;
    }
    if (!kw::gather(m, f, gerr)) {
      failed = true;
      return;
    }
    kw::Score s = kw::score(q, f);
    if (s.kept) hits.push_back(Hit{i, num::round3(s.score), s.matched});
  }
}

}  // namespace

namespace {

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
  {
    ListReadLock read_lock(self, agent_id);
    StoreLock lock(self);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.scan->fits(limits)) {
      kept = it->second.scan;
      version = it->second.version;
    }
    before = io::stamp_of(path);
    if (kept && io::still_current(version, before, [&]() -> std::string_view {
          present = read_if_present(path, bytes);
          have_bytes = true;
          return bytes;
        })) {
      cache.touch(path, kept, version);
      present = true;
      return kept;
    }
    if (!have_bytes) present = read_if_present(path, bytes);
    after = io::stamp_of(path);
  }
  if (!present) return nullptr;
  PrepareSink sink;
  sink.max_int_digits = limits.max_int_digits;
  bool scanned;
  {
    py::GilRelease nogil;
    json::ParseError perr;
    scanned = json::parse_sax(bytes, sink, perr, limits.max_depth);
  }
  if (!scanned) return nullptr;
  top = sink.top;
  if (top != json::Kind::Array) return nullptr;
  auto scan = std::make_shared<MemoryScan>();
  scan->memories = std::move(sink.memories);
  scan->errors = std::move(sink.errors);
  scan->starts = std::move(sink.starts);
  scan->deepest = sink.deepest;
  scan->longest_int = sink.longest_int;
  // Kept only when nothing changed the file while it was read.
  const bool settled = before.known && before == after;
  const io::FileVersion read_version = io::version_of(after, bytes);
  scan->bytes = std::move(bytes);
  if (settled) cache.keep(path, read_version, scan);
  return scan;
}

}  // namespace

void scan_appended(PyObject* self, const std::string& path, const io::FileStamp& before,
                   const io::FileVersion& after, std::size_t at, std::string_view items) {
  ScanCache& cache = nb::inst_ptr<Recallbook>(nb::handle(self))->scans;
  if (cache.entries.find(path) == cache.entries.end()) return;
  const ReadLimits limits = current_read_limits();
  // The new records as a list of their own: "[\n" + items + "\n]".
  std::string mini;
  mini.reserve(items.size() + 4);
  mini.append("[\n").append(items).append("\n]");
  PrepareSink sink;
  sink.max_int_digits = limits.max_int_digits;
  bool scanned;
  {
    py::GilRelease nogil;
    json::ParseError perr;
    scanned = json::parse_sax(mini, sink, perr, limits.max_depth) && sink.top == json::Kind::Array;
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
    cache.entries.erase(it);
    return;
  }
  // A scan that nobody else holds grows where it is; one that a search
  // still uses is copied first.
  std::shared_ptr<MemoryScan> scan = e.scan.use_count() == 1 ? std::const_pointer_cast<MemoryScan>(e.scan)
                                                             : std::make_shared<MemoryScan>(*e.scan);
  const std::uint32_t error_base = static_cast<std::uint32_t>(scan->errors.size());
  for (auto& m : sink.memories) {
    if (m.state != PreparedMemory::Scored) m.error += error_base;
    scan->memories.push_back(std::move(m));
  }
  for (auto& err : sink.errors) scan->errors.push_back(std::move(err));
  for (std::size_t st : sink.starts) scan->starts.push_back(st - 2 + at);
  scan->deepest = std::max(scan->deepest, sink.deepest);
  scan->longest_int = std::max(scan->longest_int, sink.longest_int);
  // The file's new bytes: everything up to the new records, then them and
  // the closing "\n]".
  const bool was_empty = before.size == 2;
  std::string& bytes = scan->bytes;
  bytes.resize(at - (was_empty ? 1 : 2));
  bytes.append(was_empty ? "\n" : ",\n");
  bytes.append(items);
  bytes.append("\n]");
  e.scan = std::move(scan);
  e.version = after;
  e.used = ++cache.clock;
}

void ScanCache::keep(const std::string& path, const io::FileVersion& v,
                     std::shared_ptr<const MemoryScan> scan) {
  if (entries.size() >= kMaxFiles && entries.find(path) == entries.end()) {
    auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    entries.erase(oldest);
  }
  Entry& e = entries[path];
  e.version = v;
  e.scan = std::move(scan);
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

Ref keyword_search(PyObject* self, std::string_view agent_id, std::string_view query, std::int64_t top_k,
                   const std::optional<std::string>& memory_type) {
  // The stop words are the class's set as it is now (a host may change it).
  Ref stop = py::getattr(self, "STOPWORDS");
  kw::Query q = kw::prepare_query(query, [&](std::string_view w) {
    Ref word = py::str(w);
    int r = PySequence_Contains(stop.get(), word.get());
    if (r < 0) py::raise_pending();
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
  std::vector<json::Value> whole;  // only when the quick reader could not read the file
  if (scan) {
    const kw::GatherError* error = nullptr;
    {
      py::GilRelease nogil;
      score_prepared(*scan, q, memory_type, hits, error);
    }
    if (error) raise_gather(*error);
  } else {
    // The full reader gives the interpreter's error, or the records.
    json::Value v;
    py::check(py::parse_bytes(bytes, v));
    if (v.is_null()) raise_null_iter();
    if (!v.is_array())
      py::raise_type(std::string("_load_agent_data() must return list or None, not ") + kw::type_name(v));
    whole = std::move(v.array_items());
    bool failed = false;
    kw::GatherError gerr;
    {
      py::GilRelease nogil;
      score_records(whole, q, memory_type, hits, failed, gerr);
    }
    if (failed) raise_gather(gerr);
  }
  {
    py::GilRelease nogil;
    // Kept scores are above 0.3, so no NaN reaches the ranking.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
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
  Ref out = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  Ref total = py::own(PyLong_FromLongLong(total_words));
  for (std::size_t j = 0; j < n; ++j) {
    const Hit& h = hits[j];
    Ref d = to_py(record_at(h.index));
    Ref score = py::own(PyFloat_FromDouble(h.score));
    Ref matched = py::own(PyLong_FromLongLong(h.matched));
    if (PyDict_SetItemString(d.get(), "score", score.get()) < 0 ||
        PyDict_SetItemString(d.get(), "matched_words", matched.get()) < 0 ||
        PyDict_SetItemString(d.get(), "total_query_words", total.get()) < 0)
      py::raise_pending();
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), d.release());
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

PyObject* MemoryView::object(std::size_t i) const noexcept {
  try {
    return to_py(scan_->element(positions_[i])).release();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    py::set_error_from_current_exception();
  }
  return nullptr;
}

const kw::Fields* MemoryView::fields(std::size_t i) const noexcept {
  const PreparedMemory& m = scan_->memories[positions_[i]];
  return m.state == PreparedMemory::Scored ? &m.fields : nullptr;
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
