/*
 * Reads a JSON memory list in one streaming pass and prepares each element for keyword search
 * without building a value tree. PrepareSink follows the parser's callbacks by depth. At depth 1
 * it notes each element's byte start, at depth 2 it captures the eight members the score reads,
 * and at depth 3 it counts container items and keeps keyword and person texts. When an element
 * closes, its texts are lowered into kw::Fields, with keys of the wrong kind noted as passed over;
 * a non-object element gets an error instead. scan_items and append_scan extend a scan with
 * appended records, score_prepared and score_records run the search, and rank_hits orders the
 * hits.
 */
#include "orlith/engine/memory/memory_scan.hpp"

#include <algorithm>
#include <stdexcept>

#include "orlith/core/json_sax.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"

namespace orlith::memory {

// Cuts element index out of bytes, from its start to the next element's start or the end of the
// bytes. It trims whitespace, drops the ',' or ']' and trims again, then reparses the slice. For
// "[\n{\"a\":1},\n{}\n]", element 0 ends before ",\n", leaving "{\"a\":1}". bytes and starts must
// still describe the same text, or logic_error is thrown.
json::Value MemoryScan::element(std::size_t index) const {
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

namespace {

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

// The switch on length leaves at most two string compares per key; any key not listed gives kNone,
// and its value is ignored.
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

// Texts are offsets into the sink's arena rather than views, because appending to the arena can
// move its buffer.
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
  // Null, zero numbers, empty strings and empty containers count as false; a BigInt always counts
  // as true.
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
  // Zero means no limit on an int's digits.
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
    // A leading '-' is not counted, so "-123" has 3 digits; returning false stops parse_sax, and
    // scan_memories then returns false.
    if (max_int_digits != 0 && n > max_int_digits) return false;  // the full reader decides
    longest_int = std::max(longest_int, n);
    return scalar(json::Kind::BigInt, [&](Member& m) { m.text = keep(digits); });
  }
  bool float_value(double v) {
    return scalar(json::Kind::Float, [v](Member& m) { m.d = v; });
  }
  bool string_value(std::string_view s, json::StrKind) {
    return scalar(json::Kind::String, [&](Member& m) { m.text = keep(s); }, s);
  }
  // At depth 2 inside an element object, a key picks the slot for the value that follows. At depth
  // 3 under a keywords or persons map, each key counts as one item, and in_map_items_ makes the
  // key's own value be skipped.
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
  // Records the byte offset of each element of a top-level array; element() slices by these.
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
    // depth_ is the count of open containers: 0 means the top value, and 1 means a direct element
    // of the list.
    if (depth_ == 0) {
      top = k;
    } else if (depth_ == 1) {
      if (top == json::Kind::Array) non_map_element(k);
    } else if (depth_ == 2 && in_object_ && slot_ != kNone) {
      Member& m = members_[slot_];
      m.reset(k);
      fill(m);
      // The slot is cleared after one value, so only the value right after a known key is
      // captured.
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
      // A container member is only counted for truthiness unless it is keywords or persons, whose
      // items are also kept.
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
    // depth_ rises only after the checks above, so they test the level the new container sits in.
    ++depth_;
    deepest = std::max(deepest, static_cast<std::size_t>(depth_));
    return true;
  }

  // depth_ drops first. Closing a member's container brings it to 2 and ends item tracking;
  // closing an element object brings it to 1 and completes the memory.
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
    // The element is stored as NotMap with the index of its error, whose message names the
    // element's type.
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
  // Lower-cases the items of keywords/persons into `add`; false (nothing
  // kept) when they cannot be read as words, with what the key held.
  template <class Add>
  bool gather_items(const Member& m, Add add, std::string& found) {
    // An absent key adds nothing and succeeds. A string counts as one item per decoded character,
    // so "ab" gives "a" and "b". A number, bool or null fails with its type name.
    if (!m.present) return true;
    switch (m.kind) {
      case json::Kind::Array:
      case json::Kind::Object:
        for (std::size_t i = 0; i < m.item_kinds.size(); ++i) {
          if (m.item_kinds[i] != json::Kind::String) {
            found = std::string("a list holding ") + kw::type_name(m.item_kinds[i]);
            return false;
          }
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
        found = kw::type_name(m.kind);
        return false;
    }
  }

  // The memory's texts by the core's rule for memories read from a file
  // (kw::gather_lenient): a key of the wrong kind is passed over.
  void gather(kw::Fields& f, std::vector<kw::PassedOver>& passed) {
    // lossless_restatement is used when present and truthy; a truthy non-string one is passed over
    // and content is used instead. An empty or absent one also falls back to content, so a
    // restatement of "" gives content, and one of 5 is passed over.
    const Member* c = &members_[kRestatement];
    if (c->present && c->truthy() && c->kind != json::Kind::String) {
      passed.push_back({kw::MemoryKey::Restatement, kw::type_name(c->kind)});
      c = &members_[kContent];
    } else if (!c->present || !c->truthy()) {
      c = &members_[kContent];
    }
    if (c->present) {
      if (c->kind == json::Kind::String)
        text::lower_into(view(c->text), f.content);
      else
        passed.push_back({kw::MemoryKey::Content, kw::type_name(c->kind)});
    }
    std::string found;
    if (!gather_items(members_[kKeywords], [&]() -> std::string& { return f.add_keyword(); }, found)) {
      // gather_items may have added items before failing, so the count is reset to drop them all.
      f.n_keywords = 0;
      passed.push_back({kw::MemoryKey::Keywords, found});
    }
    const Member& t = members_[kTopic];
    if (t.present) {
      if (t.kind == json::Kind::String)
        text::lower_into(view(t.text), f.topic);
      else
        passed.push_back({kw::MemoryKey::Topic, kw::type_name(t.kind)});
    }
    if (!gather_items(members_[kPersons], [&]() -> std::string& { return f.add_person(); }, found)) {
      f.n_persons = 0;
      passed.push_back({kw::MemoryKey::Persons, found});
    }
    // The importance member is rebuilt as a value of the same kind for kw::importance_factor. A
    // string goes in empty, a container empty, and a null as a default value. On failure the
    // factor is 1.0, and an overflow gets its own wording.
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
      if (!kw::importance_factor(&v, f.importance_factor, e)) {
        f.importance_factor = 1.0;
        passed.push_back({kw::MemoryKey::Importance, e.type == kw::GatherError::Type::Overflow
                                                         ? std::string("an int beyond a float's range")
                                                         : std::string(kw::type_name(imp.kind))});
      }
    }
  }

  void finish_memory() {
    PreparedMemory& p = memories.emplace_back();
    const Member& mt = members_[kType];
    // Type and id are kept only when they are strings; otherwise has_type and id_is_text stay
    // false.
    if (mt.present && mt.kind == json::Kind::String) {
      p.has_type = true;
      p.type = std::string(view(mt.text));
    }
    const Member& id = members_[kId];
    if (id.present && id.kind == json::Kind::String) {
      p.id_is_text = true;
      p.id = std::string(view(id.text));
    }
    p.fields.clear();
    gather(p.fields, p.passed);
  }

  int depth_ = 0;
  bool in_object_ = false;
  int slot_ = kNone;
  int item_slot_ = kNone;
  bool collect_items_ = false;
  bool in_map_items_ = false;
  // One member per slot, reused for every element.
  Member members_[kSlots];
  std::string arena_;
};

}  // namespace

// On a parse failure it returns false and leaves out and top unchanged; out.bytes is never set
// here.
bool scan_memories(std::string_view text, std::size_t max_depth, std::size_t max_int_digits, MemoryScan& out,
                   json::Kind& top) {
  PrepareSink sink;
  sink.max_int_digits = max_int_digits;
  json::ParseError perr;
  if (!json::parse_sax(text, sink, perr, max_depth)) return false;
  top = sink.top;
  out.memories = std::move(sink.memories);
  out.errors = std::move(sink.errors);
  out.starts = std::move(sink.starts);
  out.deepest = sink.deepest;
  out.longest_int = sink.longest_int;
  return true;
}

bool scan_items(std::string_view items, std::size_t max_depth, std::size_t max_int_digits, MemoryScan& out) {
  // The new records as a list of their own: "[\n" + items + "\n]".
  std::string mini;
  mini.reserve(items.size() + 4);
  mini.append("[\n").append(items).append("\n]");
  json::Kind top = json::Kind::Null;
  // Succeeds only when the wrapped text reads as an array, so items must be comma-separated
  // elements.
  return scan_memories(mini, max_depth, max_int_digits, out, top) && top == json::Kind::Array;
}

void append_scan(MemoryScan& scan, MemoryScan&& part, std::string_view items, std::size_t at,
                 bool was_empty) {
  // The part's error indices count from zero, so each non-scored memory's index is shifted past
  // the errors already held.
  const std::uint32_t error_base = static_cast<std::uint32_t>(scan.errors.size());
  for (auto& m : part.memories) {
    if (m.state != PreparedMemory::Scored) m.error += error_base;
    scan.memories.push_back(std::move(m));
  }
  for (auto& err : part.errors) scan.errors.push_back(std::move(err));
  // at is where items begin in the new bytes: a start of 2 in the wrapped text lands at at.
  for (std::size_t st : part.starts) scan.starts.push_back(st - 2 + at);
  scan.deepest = std::max(scan.deepest, part.deepest);
  scan.longest_int = std::max(scan.longest_int, part.longest_int);
  // The file's new bytes: everything up to the new records, then them and
  // the closing "\n]".
  std::string& bytes = scan.bytes;
  // Keeps the bytes before the separator: at less 1 for "\n" after an empty list, or at less 2 for
  // ",\n", so at must equal the prefix's length plus the separator's.
  bytes.resize(at - (was_empty ? 1 : 2));
  bytes.append(was_empty ? "\n" : ",\n");
  bytes.append(items);
  bytes.append("\n]");
}

// Scores the prepared memories in list order: any element that is not a map
// ends the search with its error; a memory that passes the filter and had
// keys passed over is scored without them and named in `flagged`.
void score_prepared(const MemoryScan& scan, const kw::Query& q, const std::optional<std::string>& memory_type,
                    std::vector<Hit>& hits, std::vector<Flagged>& flagged, const kw::GatherError*& error) {
  // An empty memory_type filters nothing.
  const bool filter = memory_type.has_value() && !memory_type->empty();
  const std::size_t n = scan.memories.size();
  for (std::size_t i = 0; i < n; ++i) {
    const PreparedMemory& m = scan.memories[i];
    // A non-map element ends the search; hits and flags gathered before it stay, and error points
    // into scan.errors, valid while scan lives.
    if (m.state == PreparedMemory::NotMap) {
      error = &scan.errors[m.error];
      return;
    }
    if (filter && !(m.has_type && m.type == *memory_type)) continue;
    // Flags are recorded before scoring, so a memory is named even when its score is not kept.
    if (!m.passed.empty()) flagged.push_back(Flagged{i, m.id_is_text, m.id, m.passed});
    kw::Score s = kw::score(q, m.fields);
    // The hit keeps the list index and the score rounded to three decimals.
    if (s.kept) hits.push_back(Hit{i, num::round3(s.score), s.matched});
  }
}

// The same search over records already read whole.
void score_records(const std::vector<json::Value>& items, const kw::Query& q,
                   const std::optional<std::string>& memory_type, std::vector<Hit>& hits,
                   std::vector<Flagged>& flagged, bool& failed, kw::GatherError& gerr) {
  const bool filter = memory_type.has_value() && !memory_type->empty();
  kw::Fields f;
  std::vector<kw::PassedOver> passed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& m = items[i];
    // The first element that is not an object sets failed and gerr and stops, with earlier hits
    // kept.
    if (!m.is_object()) {
      gerr.type = kw::GatherError::Type::Attribute;
      gerr.message = std::string("'") + kw::type_name(m) + "' object has no attribute 'get'";
      failed = true;
      return;
    }
    if (filter) {
      const json::Value* t = m.find("memory_type");
      if (t == nullptr || !t->is_string() || t->as_string() != *memory_type) continue;
    }
    passed.clear();
    kw::gather_lenient(m, f, passed);
    if (!passed.empty()) {
      const json::Value* id = m.find("id");
      const bool text = id != nullptr && id->is_string();
      flagged.push_back(Flagged{i, text, text ? id->as_string() : std::string(), passed});
    }
    kw::Score s = kw::score(q, f);
    if (s.kept) hits.push_back(Hit{i, num::round3(s.score), s.matched});
  }
}

// stable_sort orders by score, highest first, and keeps list order among equal scores.
void rank_hits(std::vector<Hit>& hits) {
  // Kept scores are above 0.3, so no NaN reaches the ranking.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
}

}  // namespace orlith::memory
