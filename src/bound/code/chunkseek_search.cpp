// The question search: analysis, loading, gathering, signals and results.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orlith/bound/code/chunkforge.hpp"
#include "orlith/bound/code/chunkseek.hpp"
#include "orlith/bound/code/chunkvault_road.hpp"
#include "orlith/bound/code/coding_store.hpp"
#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/core/text.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"
#include "orlith/kit/streams.hpp"

namespace orlith::chunkseek {

namespace py = orlith::py;
namespace text = orlith::text;
namespace json = orlith::json;
using py::check;
using py::check_int;
using py::own;

namespace {

// Selections at least this large are scored with the interpreter released.
constexpr std::size_t kLargeSelection = 2048;

// ---- the question --------------------------------------------------------------

// The analysis steps a host's subclass may replace.
constexpr const char* kIntent = "_detect_query_intent";
constexpr const char* kDecompose = "_decompose_compound";
constexpr const char* kExpand = "_expand_concepts";
constexpr const char* kLines = "_extract_line_numbers";

bool analysis_native(PyObject* self) {
  return py::native(self, seeker_type(), {kIntent, kDecompose, kExpand, kLines});
}

// Adds every str of an iterable to the set (what the host's operation gave).
void add_texts(PyObject* iterable, code::TermSet& out) {
  nb::object it = own(PyObject_GetIter(iterable));
  while (nb::object item = nb::steal(PyIter_Next(it.ptr()))) out.add(py::text(item.ptr()));
  py::check_no_error();
}

code::Intent intent_from(std::string_view name) {
  for (code::Intent i : {code::Intent::Line, code::Intent::Broad, code::Intent::Usage, code::Intent::Symbol})
    if (name == code::intent_name(i)) return i;
  return code::Intent::Concept;
}

// The question's analysis through the instance's own operations (a host
// subclass that replaced one of them).
void prepare_through_python(PyObject* self, PyObject* query_obj, std::string_view query,
                            code::PreparedQuery& q, bool after_embed) {
  if (!after_embed) {
    nb::object intent = py::call_method(self, kIntent, query_obj);
    q.intent = PyUnicode_Check(intent.ptr()) ? intent_from(py::text(intent.ptr())) : code::Intent::Concept;
    return;
  }
  for (std::string_view w : text::split(query)) {
    const std::string low = text::lower(w);
    const std::string_view cleaned = code::strip_punct(low);
    if (cleaned.empty() || code::stop_words().contains(cleaned)) continue;
    q.own.add(cleaned);
    nb::object c = py::str(cleaned);
    nb::object parts = py::call_method(self, kDecompose, c.ptr());
    add_texts(parts.ptr(), q.own);
  }
  q.own.remove("");
  nb::object own_set = own(PySet_New(nullptr));
  for (const std::string& k : q.own.items()) check_int(PySet_Add(own_set.ptr(), py::str(k).ptr()));
  nb::object expanded = py::call_method(self, kExpand, own_set.ptr());
  q.all = q.own;
  add_texts(expanded.ptr(), q.all);
  nb::object lines = py::call_method(self, kLines, query_obj);
  nb::object it = own(PyObject_GetIter(lines.ptr()));
  while (nb::object n = nb::steal(PyIter_Next(it.ptr()))) {
    code::LineNumber ln;
    nb::object s = own(PyObject_Str(n.ptr()));
    ln.digits = py::text(s.ptr());
    int overflow = 0;
    const long long v = py::check_int(PyLong_AsLongLongAndOverflow(n.ptr(), &overflow));
    ln.value = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : v;
    q.lines.push_back(std::move(ln));
  }
  py::check_no_error();
}

// ---- the question vector -----------------------------------------------------------

struct QueryVector {
  bool present = false;        // a vector signal is computed
  bool floats = false;         // every element an exact float
  std::vector<double> values;  // when floats
  double norm = 0.0;
  // The list of numbers, as the client's vector's tolist() gives it (made
  // from `values` when first asked for, if the client gave them directly).
  PyObject* list() const {
    if (!list_) {
      list_ = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
      for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list_.ptr(), static_cast<Py_ssize_t>(i),
                        own(PyFloat_FromDouble(values[i])).release().ptr());
    }
    return list_.ptr();
  }
  mutable nb::object list_;
};

void log_embed_failure(std::string_view query) {
  py::check(py::pending_is_exception());
  const std::string why = py::take_error_text();
  std::string msg = "Embedding generation failed for query '";
  msg.append(query).append("': ").append(why);
  py::log_warning(kModule, msg);
}

// The package's own client (nothing overridden) embeds in C++: its vector's
// values are taken as they are, which is what its tolist() gives. False
// when the client is another, or handed back something else (then `result`
// is what it returned, to be read as any client's).
bool embed_direct(PyObject* client, PyObject* query_obj, std::string_view query, QueryVector& qv,
                  nb::object& result, bool& failed) {
  embedding::EmbeddingClient* c = embedding::ClientRoad(client, {"embed"}).native();
  if (c == nullptr) return false;
  nb::object r;
  try {
    r = c->embed(query_obj);
  } catch (nb::python_error& e) {
    e.restore();
    log_embed_failure(query);
    failed = true;
    return true;
  }
  const embedding::Vector* v =
      Py_TYPE(r.ptr()) == embedding::vector_type() ? embedding::as_vector(r.ptr()) : nullptr;
  if (v == nullptr) {
    result = nb::borrow(r);
    return false;
  }
  if (v->values.empty()) return true;
  qv.present = qv.floats = true;
  qv.values = v->values;
  qv.norm = code::plain_norm(qv.values.data(), qv.values.size());
  return true;
}

void embed_question(PyObject* self, PyObject* query_obj, std::string_view query, QueryVector& qv) {
  nb::object client = py::getattr(self, "embedding_client");
  nb::object result;
  bool failed = false;
  if (embed_direct(client.ptr(), query_obj, query, qv, result, failed)) return;
  if (!result) result = nb::steal(PyObject_CallMethodOneArg(client.ptr(), py::interned("embed"), query_obj));
  if (result) {
    nb::object tolist = py::getattr_opt(result.ptr(), "tolist");
    if (!tolist && PyErr_Occurred()) result = nb::object();
    if (result && tolist) result = nb::steal(PyObject_CallNoArgs(tolist.ptr()));
    if (result && result.ptr() != Py_None && !PyList_Check(result.ptr())) {
      PyErr_Format(PyExc_TypeError, "embedding must be a list of numbers or None, not %s",
                   Py_TYPE(result.ptr())->tp_name);
      result = nb::object();
    }
  }
  if (!result) {
    log_embed_failure(query);
    return;
  }
  if (result.ptr() == Py_None || PyList_GET_SIZE(result.ptr()) == 0) return;
  qv.present = true;
  qv.list_ = result;
  const Py_ssize_t n = PyList_GET_SIZE(result.ptr());
  qv.floats = true;
  qv.values.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GET_ITEM(result.ptr(), i);
    if (!PyFloat_CheckExact(x)) {
      qv.floats = false;
      break;
    }
    qv.values[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(x);
  }
  if (qv.floats) qv.norm = code::plain_norm(qv.values.data(), qv.values.size());
}

// sqrt(sum(a * a for a in v)) or 1.0, with the interpreter's own arithmetic.
bool py_norm(PyObject* seq, double& out) {
  nb::object sum = nb::steal(PyLong_FromLong(0));
  nb::object it = nb::steal(PyObject_GetIter(seq));
  if (!it) return false;
  while (nb::object x = nb::steal(PyIter_Next(it.ptr()))) {
    nb::object sq = nb::steal(PyNumber_Multiply(x.ptr(), x.ptr()));
    if (!sq) return false;
    sum = nb::steal(PyNumber_Add(sum.ptr(), sq.ptr()));
    if (!sum) return false;
  }
  if (PyErr_Occurred()) return false;
  const double s = PyFloat_AsDouble(sum.ptr());
  if (s == -1.0 && PyErr_Occurred()) return false;
  if (s < 0.0) {
    PyErr_SetString(PyExc_ValueError, "math domain error");
    return false;
  }
  out = std::sqrt(s);
  if (out == 0.0) out = 1.0;
  return true;
}

// The vector signal over any sequences of numbers, as the interpreter
// computes it; false with a Python error set.
bool py_signal(PyObject* q, PyObject* c, double& out) {
  nb::object dot = nb::steal(PyLong_FromLong(0));
  nb::object qi = nb::steal(PyObject_GetIter(q));
  nb::object ci = nb::steal(PyObject_GetIter(c));
  if (!qi || !ci) return false;
  for (;;) {
    nb::object a = nb::steal(PyIter_Next(qi.ptr()));
    if (!a) break;
    nb::object b = nb::steal(PyIter_Next(ci.ptr()));
    if (!b) break;
    nb::object p = nb::steal(PyNumber_Multiply(a.ptr(), b.ptr()));
    if (!p) return false;
    dot = nb::steal(PyNumber_Add(dot.ptr(), p.ptr()));
    if (!dot) return false;
  }
  if (PyErr_Occurred()) return false;
  double mq = 0.0, mc = 0.0;
  if (!py_norm(q, mq) || !py_norm(c, mc)) return false;
  nb::object denom = nb::steal(PyFloat_FromDouble(mq * mc));
  if (!denom) return false;
  nb::object s = nb::steal(PyNumber_TrueDivide(dot.ptr(), denom.ptr()));
  if (!s) return false;
  const double v = PyFloat_AsDouble(s.ptr());
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v > 0.0 ? v : 0.0;
  return true;
}

// The element objects of `list` are still those of the snapshot (which
// keeps those objects alive, so an equal address is the same object).
bool same_elements(const CachedVector& cv, PyObject* list) {
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  auto items = reinterpret_cast<const void* const*>(PySequence_Fast_ITEMS(list));
  switch (cv.print.same(items, n)) {
    case code::ElementPrint::Same::Yes:
      return true;
    case code::ElementPrint::Same::No:
      return false;
    case code::ElementPrint::Same::Unknown:
      break;
  }
  return static_cast<std::size_t>(PyTuple_GET_SIZE(cv.snapshot.ptr())) == n &&
         std::memcmp(items, PySequence_Fast_ITEMS(cv.snapshot.ptr()), sizeof(PyObject*) * n) == 0;
}

void convert(CachedVector& cv, PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  cv.list = nb::borrow(list);
  cv.snapshot = own(PyList_AsTuple(list));
  cv.print.record(reinterpret_cast<const void* const*>(PySequence_Fast_ITEMS(list)),
                  static_cast<std::size_t>(n));
  cv.values.clear();
  cv.floats = true;
  cv.values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GET_ITEM(list, i);
    if (!PyFloat_CheckExact(x)) {
      cv.floats = false;
      break;
    }
    cv.values.push_back(PyFloat_AS_DOUBLE(x));
  }
  if (cv.floats)
    cv.norm = code::plain_norm(cv.values.data(), cv.values.size());
  else
    cv.values.clear();  // not all floats: the interpreter's arithmetic serves
}

// The converted form of a stored vector list (converted again when the list
// no longer holds the element objects it held), or null when its elements
// are not all floats.
const CachedVector* cached_floats(Seeker& s, PyObject* list, VecSlot* slot) {
  CachedVector* cv = nullptr;
  if (slot != nullptr && slot->cached != nullptr && slot->epoch == s.epoch && slot->value == list) {
    cv = slot->cached;
  } else {
    auto it = s.vectors.find(list);
    if (it != s.vectors.end()) cv = &it->second;
  }
  if (cv == nullptr) {
    cv = &s.vectors[list];
    convert(*cv, list);
  } else if (!same_elements(*cv, list)) {
    // Converted again only when no pass may hold its values: the list
    // changed while another pass runs, or after this pass used it already.
    if (s.busy > 1 || cv->used == s.question) return nullptr;
    convert(*cv, list);
  }
  cv->used = s.question;
  if (slot != nullptr) {
    slot->cached = cv;
    slot->epoch = s.epoch;
  }
  return cv->floats ? cv : nullptr;
}

// Drops converted vectors as code::PrunePolicy says, so what stays follows
// what the kept corpora hold.
void prune_vectors(Seeker& s, const AgentCorpus* current, std::size_t touched) {
  if (s.busy > 1) return;
  std::size_t held = touched;
  for (const auto& entry : s.agents) held += entry.second->slots.size();
  if (!code::PrunePolicy::due(s.question, s.last_prune, s.vectors.size(), held)) return;
  s.last_prune = s.question;
  const std::uint64_t mark = s.question;
  auto mark_held = [&](const AgentCorpus& a) {
    for (const VecSlot& slot : a.slots)
      if (slot.cached != nullptr && slot.epoch == s.epoch) slot.cached->held = mark;
  };
  for (const auto& entry : s.agents) mark_held(*entry.second);
  if (current != nullptr) mark_held(*current);
  // Only a dropped vector that a slot refers to leaves that slot dangling.
  bool dangling = false;
  for (auto it = s.vectors.begin(); it != s.vectors.end();) {
    const bool kept = it->second.held == mark;
    if (code::PrunePolicy::drop(it->second, kept, s.question)) {
      dangling = dangling || kept;
      it = s.vectors.erase(it);
    } else {
      ++it;
    }
  }
  if (dangling) ++s.epoch;
}

// ---- chunks from the interpreter's objects ----------------------------------------------

std::string type_of(PyObject* o) { return Py_TYPE(o)->tp_name; }

// "'<type>' object has no attribute '<attr>'", the interpreter's text.
std::string no_attribute(PyObject* o, const char* attr) {
  std::string m = "'";
  m += Py_TYPE(o)->tp_name;
  m += "' object has no attribute '";
  m += attr;
  m += '\'';
  return m;
}

code::Error py_error(code::Error::Type t, std::string msg) {
  code::Error e;
  e.type = t;
  e.message = std::move(msg);
  return e;
}

void py_text_field(PyObject* chunk, const char* key, std::string& out, code::Error& err) {
  PyObject* v = py::found(py::dict_get(chunk, key));
  if (v == nullptr) {
    return;
  }
  if (!PyUnicode_Check(v)) {
    err = py_error(code::Error::Type::Attribute, no_attribute(v, "lower"));
    return;
  }
  out = py::text(v);
}

code::LineValue py_line(PyObject* chunk, const char* key) {
  code::LineValue lv;
  PyObject* v = py::found(py::dict_get(chunk, key));
  if (v == nullptr) {
    return lv;
  }
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    lv.value = PyLong_Check(v) ? PyLong_AsDouble(v) : PyFloat_AS_DOUBLE(v);
    if (lv.value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      int sign = 0;  // too large for a double: the sign of the overflow
      if (PyLong_Check(v)) PyLong_AsLongLongAndOverflow(v, &sign);
      lv.value = sign < 0 ? -HUGE_VAL : HUGE_VAL;
    }
    return lv;
  }
  lv.ok = false;
  lv.type = Py_TYPE(v)->tp_name;
  return lv;
}

// ctx.get(key) for a map or any object with get(); null when absent.
nb::object context_get(PyObject* ctx, const char* key) {
  if (PyDict_Check(ctx)) {
    PyObject* v = py::found(py::dict_get(ctx, key));
    return nb::borrow(v);
  }
  nb::object k = py::str(key);
  nb::object v = py::call_method(ctx, "get", k.ptr(), Py_None);
  return v.ptr() == Py_None ? nb::object() : v;
}

// The vector key of a chunk: its "hash_id" when true, else its "embedding_id"
// when true; null when neither.
nb::object vector_key_py(PyObject* chunk) {
  if (!PyDict_Check(chunk)) return nb::object();
  PyObject* h = py::found(py::dict_get(chunk, "hash_id"));
  if (h != nullptr && py::truth(h)) return nb::borrow(h);
  PyObject* e = py::found(py::dict_get(chunk, "embedding_id"));
  if (e != nullptr && py::truth(e)) return nb::borrow(e);
  return nb::object();
}

// A corpus built from the interpreter's records for one search.
struct PyCorpus {
  AgentCorpus data;
  std::vector<nb::object> chunk_objs;  // per chunk
  std::vector<nb::object> path_objs;   // per context: "file_path" (null: absent)
};

// `with_chunks` false: the contexts' paths only.
void build_from_py(PyObject* contexts, PyCorpus& pc, bool with_chunks = true) {
  code::Corpus& corpus = pc.data.corpus();
  nb::object it = own(PyObject_GetIter(contexts));
  code::ChunkFields f;
  while (nb::object ctx = nb::steal(PyIter_Next(it.ptr()))) {
    nb::object path = context_get(ctx.ptr(), "file_path");
    nb::object chunks = with_chunks ? context_get(ctx.ptr(), "chunks") : nb::object();
    code::ContextView cv;
    if (path) {
      if (PyUnicode_Check(path.ptr())) {
        cv.path = py::text(path.ptr());
      } else {
        cv.path_kind = code::ContextView::Path::Other;
        cv.path_type = Py_TYPE(path.ptr())->tp_name;
      }
    }
    pc.path_objs.push_back(path);
    nb::object chunk_it;
    if (chunks) {
      chunk_it = nb::steal(PyObject_GetIter(chunks.ptr()));
      if (!chunk_it) cv.chunks_error = py_error(code::Error::Type::Type, py::take_error_text());
    }
    corpus.add_context(std::move(cv));
    if (!chunk_it) continue;
    while (nb::object c = nb::steal(PyIter_Next(chunk_it.ptr()))) {
      fields_from_py(c.ptr(), f);
      corpus.add_chunk(f);
      pc.data.keys.push_back(vector_key_py(c.ptr()));
      pc.chunk_objs.push_back(c);
    }
    py::check_no_error();
  }
  py::check_no_error();
  if (with_chunks) corpus.finish();
}

// ---- chunks from the store's C++ road -------------------------------------------------

// `list`: the agent's list as loaded now; `replaced`: the list a list read
// or written whole replaced since the last load (null when none).
std::shared_ptr<AgentCorpus> corpus_for(Seeker& s, std::string_view agent, const code::ContextListRef& list,
                                        const code::ContextListRef& replaced) {
  constexpr std::size_t kAgents = 64;  // agents whose chunks are kept
  if (s.agents.size() >= kAgents && s.agents.find(std::string(agent)) == s.agents.end())
    s.agents.erase(s.agents.begin());
  auto& slot = s.agents[std::string(agent)];
  if (slot && slot->chunks->built_from(*list)) return slot;
  // Rebuilt from the new list; records equal to the old ones keep their
  // built chunks, and a list that only grew keeps the old chunks' keys and
  // vector slots (taken over when no other question holds them).
  auto fresh = std::make_shared<AgentCorpus>();
  std::shared_ptr<code::ChunkCorpus> old = slot ? slot->chunks : nullptr;
  code::ChunkCorpus::Built built;
  if (slot && slot.use_count() == 1) {
    // Only `old` may hold the old chunks now, so that they are taken over.
    std::shared_ptr<AgentCorpus> prev = std::move(slot);
    prev->chunks.reset();
    built = code::ChunkCorpus::build(*list, std::move(old), replaced.get());
    if (built.kept > 0) {
      fresh->keys = std::move(prev->keys);
      fresh->slots = std::move(prev->slots);
      fresh->keys.resize(built.kept);
      fresh->slots.resize(built.kept);
    }
  } else {
    built = code::ChunkCorpus::build(*list, std::move(old), replaced.get());
    if (built.kept > 0) {
      fresh->keys.assign(slot->keys.begin(), slot->keys.begin() + static_cast<std::ptrdiff_t>(built.kept));
      fresh->slots.assign(slot->slots.begin(), slot->slots.begin() + static_cast<std::ptrdiff_t>(built.kept));
    }
  }
  fresh->chunks = std::move(built.chunks);
  fresh->keys.reserve(fresh->chunks->corpus.size());
  for (const json::Value* k : built.keys) fresh->keys.push_back(k ? py::to_python(*k) : nb::object());
  fresh->slots.resize(fresh->keys.size(), VecSlot());
  slot = fresh;
  return slot;
}

// ---- results ------------------------------------------------------------------------------

bool dropped_key(PyObject* k) {
  if (!PyUnicode_Check(k)) return false;
  for (const char* name : {"hash_id", "embedding_id", "vector", "token_count", "language"})
    if (PyUnicode_Compare(k, py::interned(name)) == 0) return true;
  if (PyErr_Occurred()) PyErr_Clear();
  return false;
}

nb::object result_item(PyObject* path, PyObject* chunk_copy, double score) {
  nb::object item = own(PyDict_New());
  py::dict_set(item.ptr(), "file_path", path);
  py::dict_set(item.ptr(), "chunk", chunk_copy);
  nb::object sc = own(PyFloat_FromDouble(score));
  py::dict_set(item.ptr(), "score", sc.ptr());
  return item;
}

nb::object copy_chunk_py(PyObject* chunk) {
  nb::object out = own(PyDict_New());
  PyObject *k, *v;
  Py_ssize_t i = 0;
  while (PyDict_Next(chunk, &i, &k, &v))
    if (!dropped_key(k)) check_int(PyDict_SetItem(out.ptr(), k, v));
  return out;
}

nb::object copy_chunk_json(const json::Value& chunk) {
  nb::object out = own(PyDict_New());
  for (const json::Member& m : chunk.object()) {
    const std::string& k = m.first;
    if (k == "hash_id" || k == "embedding_id" || k == "vector" || k == "token_count" || k == "language")
      continue;
    nb::object key = py::str(k);
    nb::object val = py::to_python(m.second);
    check_int(PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()));
  }
  return out;
}

std::vector<std::string> route_texts(PyObject* route_tokens) {
  std::vector<std::string> out;
  if (route_tokens == Py_None) return out;
  const Py_ssize_t n = PyList_GET_SIZE(route_tokens);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = PyList_GET_ITEM(route_tokens, i);
    if (!PyUnicode_Check(t)) py::raise_attr(no_attribute(t, "strip"));
    out.push_back(py::text(t));
  }
  return out;
}

}  // namespace

void fields_from_py(PyObject* chunk, code::ChunkFields& f) {
  f = code::ChunkFields();
  if (!PyDict_Check(chunk)) {
    f.text_error = py_error(code::Error::Type::Attribute, no_attribute(chunk, "get"));
    f.type_error = f.text_error;
    f.start.ok = f.end.ok = false;
    return;
  }
  if (PyObject* kws = py::found(py::dict_get(chunk, "keywords"))) {
    nb::object it = nb::steal(PyObject_GetIter(kws));
    if (!it) {
      f.text_error = py_error(code::Error::Type::Type, py::take_error_text());
    } else {
      while (nb::object k = nb::steal(PyIter_Next(it.ptr()))) {
        if (!PyUnicode_Check(k.ptr())) {
          f.text_error = py_error(code::Error::Type::Attribute, no_attribute(k.ptr(), "lower"));
          break;
        }
        f.keywords.push_back(py::text(k.ptr()));
      }
      py::check_no_error();
    }
  }
  if (f.text_error.type == code::Error::Type::None) py_text_field(chunk, "summary", f.summary, f.text_error);
  if (f.text_error.type == code::Error::Type::None) py_text_field(chunk, "content", f.content, f.text_error);
  if (f.text_error.type == code::Error::Type::None) py_text_field(chunk, "name", f.name, f.text_error);
  py_text_field(chunk, "type", f.type, f.type_error);
  f.start = py_line(chunk, "start_line");
  f.end = py_line(chunk, "end_line");
}

// ---- the vector signal ---------------------------------------------------------------------------

namespace {

// The value of `key` in the dict `map` at `version` (borrowed; null when
// absent), looked up again only when the map changed since the slot's last
// look. The converted form stays while the value is the same object (the
// cached vector holds that object, so its address names no other).
PyObject* slot_value(VecSlot& slot, PyObject* map, std::uint64_t version, PyObject* key) {
  if (slot.map != map || slot.version != version) {
    PyObject* v = py::found(PyDict_GetItemWithError(map, key));
    if (v != slot.value) slot.cached = nullptr;
    slot.map = map;
    slot.version = version;
    slot.value = v;
  }
  return slot.value;
}

void vector_pass(Seeker& s, AgentCorpus* data, PyObject* map, const code::Selection& sel,
                 const QueryVector& qv, std::vector<double>& vec) {
  struct Busy {
    Seeker& s;
    explicit Busy(Seeker& s) : s(s) { ++s.busy; }
    ~Busy() { --s.busy; }
  } busy(s);
  const bool is_dict = PyDict_CheckExact(map);
  // First the stored vector of every gathered chunk (held, so that the
  // host's code run by a lookup or a computation cannot free it)...
  struct Found {
    std::uint32_t pos;
    nb::object value;
    VecSlot* slot;
  };
  std::vector<Found> lists, others;
  lists.reserve(sel.chunks.size());
  for (std::size_t i = 0; i < sel.chunks.size(); ++i) {
    const std::uint32_t chunk = sel.chunks[i];
    PyObject* key = data->keys[chunk].ptr();
    if (key == nullptr) continue;
    nb::object value;
    VecSlot* slot = nullptr;
    if (is_dict) {
      slot = &data->slots[chunk];
      value = nb::borrow(slot_value(*slot, map, py::dict_version(map), key));
    } else {
      value = py::call_method(map, "get", key);
      if (value.ptr() == Py_None) value = nb::object();
    }
    if (!value) continue;
    if (PyList_CheckExact(value.ptr())) {
      if (PyList_GET_SIZE(value.ptr()) == 0) continue;
      if (qv.floats) {
        lists.push_back({static_cast<std::uint32_t>(i), std::move(value), slot});
        continue;
      }
    } else {
      const Py_ssize_t len = py::check_int(PyObject_Length(value.ptr()));
      if (len == 0) continue;
    }
    others.push_back({static_cast<std::uint32_t>(i), std::move(value), slot});
  }
  // ...then the lists of floats, checked against their converted forms and
  // summed...
  std::vector<code::VecRef> refs;
  std::vector<std::uint32_t> ref_pos;
  refs.reserve(lists.size());
  ref_pos.reserve(lists.size());
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const CachedVector* c = cached_floats(s, lists[k].value.ptr(), lists[k].slot);
    if (c != nullptr) {
      refs.push_back({c->values.data(), c->values.size(), c->norm});
      ref_pos.push_back(lists[k].pos);
    } else {
      others.push_back(std::move(lists[k]));
    }
  }
  std::vector<double> out(refs.size());
  {
    // Only C++ data is read here; while another thread's pass runs, this
    // one's cached vectors are neither converted again nor dropped.
    std::optional<py::GilRelease> nogil;
    if (refs.size() >= kLargeSelection) nogil.emplace();
    code::vector_signals(qv.values.data(), qv.values.size(), qv.norm, refs.data(), refs.size(), out.data());
  }
  for (std::size_t k = 0; k < refs.size(); ++k) vec[ref_pos[k]] = out[k];
  prune_vectors(s, data, lists.size());
  // ...and any other vector with the interpreter's arithmetic.
  for (const Found& f : others) {
    double v = 0.0;
    if (py_signal(qv.list(), f.value.ptr(), v)) {
      vec[f.pos] = v;
    } else {
      py::check(py::pending_is_exception());
      PyErr_Clear();
    }
  }
}

}  // namespace

// ---- the scoring ------------------------------------------------------------------------------

namespace {

// The agent's chunks as the scoring reads them: the corpus kept for the
// store's C++ road, or one built from what the store's Python road returned.
struct Loaded {
  std::shared_ptr<AgentCorpus> cached;
  code::ContextListRef list;  // what `cached` was built from
  PyCorpus pc;
  AgentCorpus& data() { return cached ? *cached : pc.data; }
};

// The agent's file contexts from the store: its kept list on the store's C++
// road, else what its _load_agent_data returned.
using StoreContexts = coding_store::ContextStoreRoad::AgentData;

StoreContexts read_contexts(PyObject* self, const py::Agent& agent) {
  nb::object store = py::getattr(self, "store");
  return coding_store::ContextStoreRoad(store.ptr(), {"_load_agent_data"})
      .load_agent_data(agent, "file_contexts");
}

void load_contexts(PyObject* self, Seeker& s, const py::Agent& agent, Loaded& out) {
  nb::object store = py::getattr(self, "store");
  code::ContextListRef replaced;
  StoreContexts read = coding_store::ContextStoreRoad(store.ptr(), {"_load_agent_data"})
                           .load_agent_data(agent, "file_contexts", &replaced);
  if (read.list) {
    out.cached = corpus_for(s, agent.text, read.list, replaced);
    out.list = std::move(read.list);
  } else {
    build_from_py(read.records.ptr(), out.pc);
    out.pc.data.slots.assign(out.pc.data.corpus().size(), VecSlot());
  }
}

// The normalised paths of file_paths_filter; false when it names none.
bool path_set(PyObject* file_paths_filter, std::vector<std::string>& paths) {
  if (file_paths_filter == Py_None || PyList_GET_SIZE(file_paths_filter) == 0) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(file_paths_filter); ++i) {
    PyObject* p = PyList_GET_ITEM(file_paths_filter, i);
    if (!PyUnicode_Check(p)) py::raise_type("expected str, bytes or os.PathLike object, not " + type_of(p));
    paths.push_back(code::normpath(py::text(p)));
  }
  return true;
}

// The files the agent's cached contexts name, read from the store as the
// scoring reads them (their chunks are not looked at).
code::Corpus file_list(PyObject* self, const py::Agent& agent) {
  code::Corpus files;
  const StoreContexts read = read_contexts(self, agent);
  if (read.list) {
    if (read.list->records.is_array())
      for (const json::Value& rec : read.list->records.array())
        files.add_context(code::context_from_json(rec));
  } else {
    PyCorpus pc;
    build_from_py(read.records.ptr(), pc, false);
    files = std::move(pc.data.corpus());
  }
  files.finish();
  return files;
}

}  // namespace

// ---- chunks stored without their vector ------------------------------------------------------

namespace {

// The stored chunks of the agent whose vector the index lacks (their context
// was saved while their vector file could not be written, or their vectors
// were made by another embedder) get their vectors now, in one batch of the
// index's client, and are saved before the question is scored, so that no
// chunk stays ranked by its words alone. Only on the package's own store,
// index and client: a host's objects see today's calls. `vectors` is the
// index's held map; it is read again when vectors were added. A failure is
// one warning; the question goes on with the vectors there are.
void give_missing_vectors(PyObject* vault, const py::Agent& agent, AgentCorpus& data,
                          const code::ContextList& list, nb::object& vectors) {
  PyObject* map = vectors.ptr();
  if (!PyDict_CheckExact(map)) return;
  const std::uint64_t version = py::dict_version(map);
  if (data.checked_map == map && data.checked_version == version) return;
  chunkvault::ChunkVault* v =
      chunkvault::ChunkVaultRoad(vault, {"_load_vectors", "_save_vectors", "add_vector_raw"}).native();
  if (v == nullptr) return;
  nb::object client = py::getattr(vault, "embedding_client");
  embedding::EmbeddingClient* c = embedding::ClientRoad(client.ptr(), {"embed", "embed_batch"}).native();
  if (c == nullptr) return;
  // The looks are kept in the chunks' slots, so the vector pass that follows
  // over the same map does not repeat them.
  bool missing = false;
  for (std::size_t i = 0; i < data.keys.size(); ++i) {
    const nb::object& key = data.keys[i];
    if (!key || !PyUnicode_CheckExact(key.ptr())) continue;
    if (slot_value(data.slots[i], map, version, key.ptr()) == nullptr) {
      missing = true;
      break;
    }
  }
  if (missing) {
    std::unordered_set<std::string> seen;
    std::vector<chunkforge::UnvectoredChunk> found;
    chunkforge::unvectored_chunks(
        list.records, nullptr, seen,
        [&](PyObject* hash) { return py::found(PyDict_GetItemWithError(map, hash)) != nullptr; }, found);
    if (!found.empty()) {
      try {
        nb::object texts = own(PyList_New(0));
        for (const chunkforge::UnvectoredChunk& u : found)
          check_int(PyList_Append(texts.ptr(), u.text.ptr()));
        nb::list made = c->embed_batch(texts.ptr());
        std::vector<std::pair<nb::object, nb::object>> items;
        items.reserve(found.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
          const embedding::Vector* vec = embedding::as_vector(made[i].ptr());
          if (vec == nullptr || vec->values.empty()) continue;
          nb::object list = own(PyList_New(static_cast<Py_ssize_t>(vec->values.size())));
          for (std::size_t j = 0; j < vec->values.size(); ++j)
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(j),
                            own(PyFloat_FromDouble(vec->values[j])).release().ptr());
          items.emplace_back(found[i].hash_id, std::move(list));
        }
        if (!items.empty()) v->add_raw(vault, agent, items);
      } catch (nb::python_error& e) {
        e.restore();
        py::check(py::pending_is_exception());
        const std::string why = py::take_error_text();
        py::log_warning(kModule, "Embedding of " + std::to_string(found.size()) +
                                     " stored chunks without a vector failed: " + why);
      }
      vectors = v->load(vault, agent);
      if (!py::truth(vectors.ptr())) vectors = own(PyDict_New());
      map = vectors.ptr();
      if (!PyDict_CheckExact(map)) return;
    }
  }
  data.checked_map = map;
  data.checked_version = py::dict_version(map);
}

}  // namespace

// ---- the scoring ------------------------------------------------------------------------------

nb::object hybrid_search(PyObject* self, Seeker& s, PyObject* agent_obj, PyObject* query_obj,
                         PyObject* top_k_obj, PyObject* alpha_obj, PyObject* file_filter_obj,
                         PyObject* route_tokens_obj, PyObject* file_paths_filter_obj) {
  const char* f = "_hybrid_search_chunks";
  const py::Agent agent(agent_obj, py::str_arg(agent_obj, f, "agent_id"));
  Question q;
  q.query_obj = query_obj;
  q.query = py::str_arg(query_obj, f, "query");
  q.top_k = py::int_arg(top_k_obj, f, "top_k");
  q.alpha = py::float_arg(alpha_obj, f, "alpha");
  q.file_filter = py::opt_str_arg(file_filter_obj, f, "file_filter");
  py::kind_arg(route_tokens_obj, py::Kind::List, f, "route_tokens", true);
  py::kind_arg(file_paths_filter_obj, py::Kind::List, f, "file_paths_filter", true);
  q.route_tokens = route_tokens_obj;
  q.file_paths_filter = file_paths_filter_obj;
  return hybrid_search(self, s, agent, std::move(q));
}

nb::object hybrid_search(PyObject* self, Seeker& s, const py::Agent& agent, Question question,
                         WholeQuestion* whole) {
  PyObject* query_obj = question.query_obj;
  std::string& query = question.query;
  std::int64_t top_k = question.top_k;
  const double alpha = question.alpha;
  const bool no_filter = !question.file_filter;
  const std::string file_filter = question.file_filter.value_or(std::string());
  PyObject* file_paths_filter_obj = question.file_paths_filter;
  ++s.question;

  // 7-9: loading and gathering; first of all when a filter that passes no
  // file gives way to the whole question.
  Loaded loaded;
  std::vector<std::string> paths;
  std::unique_ptr<code::FileFilter> filter;
  code::Selection sel;
  auto gather = [&] {
    load_contexts(self, s, agent, loaded);
    const bool with_paths = path_set(file_paths_filter_obj, paths);
    if (!no_filter && !file_filter.empty()) filter = std::make_unique<code::FileFilter>(file_filter);
    sel = code::select(loaded.data().corpus(), with_paths ? &paths : nullptr, filter.get());
    if (whole != nullptr && filter && sel.files == 0) {
      whole->taken = true;
      query_obj = whole->query;
      query = *whole->text;
      top_k = whole->top_k;
      filter.reset();
      sel = code::select(loaded.data().corpus(), with_paths ? &paths : nullptr, nullptr);
    }
  };
  const bool early = whole != nullptr && !no_filter && !file_filter.empty();
  if (early) gather();

  // 1-6: the question.
  const bool native_analysis = analysis_native(self);
  code::PreparedQuery q;
  if (native_analysis)
    q.intent = code::detect_intent(query);
  else
    prepare_through_python(self, query_obj, query, q, false);
  QueryVector qv;
  embed_question(self, query_obj, query, qv);
  if (native_analysis) {
    q.own = code::question_keywords(query);
    q.all = code::expand_concepts(q.own);
    q.lines = code::extract_line_numbers(query);
  } else {
    prepare_through_python(self, query_obj, query, q, true);
  }
  if (question.routes != nullptr)
    code::finish_prepare(q, query, *question.routes);
  else
    code::finish_prepare(q, query, route_texts(question.route_tokens));

  nb::object vault = py::getattr(self, "embedvault");
  if (!early) gather();
  nb::object vectors = chunkvault::ChunkVaultRoad(vault.ptr(), {"_load_vectors"}).current_vectors(agent);
  if (!py::truth(vectors.ptr())) vectors = own(PyDict_New());
  AgentCorpus& data = loaded.data();
  if (qv.present && loaded.cached) give_missing_vectors(vault.ptr(), agent, data, *loaded.list, vectors);

  // 11.1: the vector signal of every gathered chunk.
  std::vector<double> vec(sel.chunks.size(), 0.0);
  if (qv.present) vector_pass(s, &data, vectors.ptr(), sel, qv, vec);

  // 10-13: statistics, signals, order and cut.
  const std::vector<code::Scored> ranked = py::guard([&] {
    std::optional<py::GilRelease> nogil;  // the corpus is shared and never changed once built
    if (sel.chunks.size() >= kLargeSelection) nogil.emplace();
    return code::rank(data.corpus(), sel, q, vec, alpha, top_k);
  });

  nb::object out = own(PyList_New(0));
  nb::object empty = py::str("");
  const std::shared_ptr<AgentCorpus>& cached = loaded.cached;
  const PyCorpus& pc = loaded.pc;
  for (const code::Scored& r : ranked) {
    const std::uint32_t chunk = sel.chunks[r.pos];
    const std::uint32_t ctx = sel.context_of[r.pos];
    nb::object item;
    if (cached) {
      const json::Value& rec = loaded.list->records.array()[ctx];
      const json::Value* p = rec.find("file_path");
      nb::object path = p ? py::to_python(*p) : empty;
      nb::object copy = copy_chunk_json(cached->chunks->chunk(*loaded.list, ctx, chunk));
      item = result_item(path.ptr(), copy.ptr(), r.score);
    } else {
      PyObject* path = pc.path_objs[ctx] ? pc.path_objs[ctx].ptr() : empty.ptr();
      nb::object copy = copy_chunk_py(pc.chunk_objs[chunk].ptr());
      item = result_item(path, copy.ptr(), r.score);
    }
    check_int(PyList_Append(out.ptr(), item.ptr()));
  }
  return out;
}

// ---- the entry -----------------------------------------------------------------------------

namespace {

// top_k widened to 8 for a broad question.
std::int64_t effective_top_k(std::int64_t top_k, bool broad) {
  return broad && top_k >= 5 && top_k < 8 ? 8 : top_k;
}

// The same as the int a host's method is handed (`given`: `top_k`'s value).
nb::object broad_top_k(const nb::object& top_k, std::int64_t given, bool broad) {
  const std::int64_t k = effective_top_k(given, broad);
  return k == given ? top_k : own(PyLong_FromLongLong(k));
}

}  // namespace

nb::object search(PyObject* self, Seeker& s, PyObject* agent_obj, PyObject* query_obj, PyObject* top_k_obj,
                  PyObject* alpha_obj, PyObject* file_paths_filter_obj) {
  const char* f = "search";
  const py::Agent agent(agent_obj, py::str_arg(agent_obj, f, "agent_id"));
  const std::string query = py::str_arg(query_obj, f, "query");
  nb::object top_k = py::int_arg_object(top_k_obj, f, "top_k");
  const double alpha = py::float_arg(alpha_obj, f, "hybrid_alpha");
  py::kind_arg(file_paths_filter_obj, py::Kind::List, f, "file_paths_filter", true);

  code::QuestionParts parts = code::split_question(query);
  nb::object clean = parts.clean_query == query ? nb::borrow(query_obj) : py::str(parts.clean_query);
  nb::object filter = parts.has_filter ? py::str(parts.file_filter) : nb::borrow(Py_None);
  const std::int64_t given_k = py::saturate_int(top_k.ptr());

  // A file name that names no file the search would gather (a path in a
  // pasted trace, a file the agent does not hold) would leave nothing to
  // rank: the whole question is asked instead, with no file filter.
  WholeQuestion whole{query_obj, &query,
                      parts.has_filter ? effective_top_k(given_k, code::broad_question(query)) : 0};
  nb::object results;
  if (py::native(self, seeker_type(), {"_hybrid_search_chunks"})) {
    // Our own search takes the C++ values as they are.
    Question q;
    q.query_obj = clean.ptr();
    q.query = std::move(parts.clean_query);
    q.top_k = effective_top_k(given_k, parts.broad);
    q.alpha = alpha;
    if (parts.has_filter) q.file_filter = parts.file_filter;
    q.routes = &parts.route_tokens;
    q.file_paths_filter = file_paths_filter_obj;
    results =
        nb::borrow(hybrid_search(self, s, agent, std::move(q), parts.has_filter ? &whole : nullptr).ptr());
  } else {
    // A host's _hybrid_search_chunks is handed Python values.
    nb::object routes = own(PyList_New(0));
    for (const std::string& r : parts.route_tokens) check_int(PyList_Append(routes.ptr(), py::str(r).ptr()));
    nb::object k = broad_top_k(top_k, given_k, parts.broad);
    nb::object alpha_f = own(PyFloat_FromDouble(alpha));
    if (parts.has_filter) {
      std::vector<std::string> paths;
      const bool with_paths = path_set(file_paths_filter_obj, paths);
      const code::Corpus files = file_list(self, agent);
      const code::FileFilter ff(parts.file_filter);
      const code::Selection sel = code::select(files, with_paths ? &paths : nullptr, &ff);
      if (sel.files == 0) {
        whole.taken = true;
        k = broad_top_k(top_k, given_k, code::broad_question(query));
      }
    }
    nb::object method = py::getattr(self, "_hybrid_search_chunks");
    nb::object args =
        own(PyTuple_Pack(4, agent_obj, whole.taken ? query_obj : clean.ptr(), k.ptr(), alpha_f.ptr()));
    nb::object kwargs = own(PyDict_New());
    py::dict_set(kwargs.ptr(), "file_filter", whole.taken ? Py_None : filter.ptr());
    py::dict_set(kwargs.ptr(), "route_tokens", routes.ptr());
    py::dict_set(kwargs.ptr(), "file_paths_filter", file_paths_filter_obj);
    results = own(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
  }
  if (whole.taken) {
    clean = nb::borrow(query_obj);
    filter = nb::borrow(Py_None);
  }
  const Py_ssize_t count = py::check_int(PyObject_Length(results.ptr()));

  nb::object out = own(PyDict_New());
  nb::object status = py::str("search_results");
  py::dict_set(out.ptr(), "status", status.ptr());
  py::dict_set(out.ptr(), "query", clean.ptr());
  py::dict_set(out.ptr(), "filter", filter.ptr());
  py::dict_set(out.ptr(), "results", results.ptr());
  nb::object n = own(PyLong_FromSsize_t(count));
  py::dict_set(out.ptr(), "count", n.ptr());
  return out;
}

// The module-wide state (filled when the module loads).
State& state() {
  static State s;
  return s;
}

}  // namespace orlith::chunkseek
