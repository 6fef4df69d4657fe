// Semantic, keyword and hybrid search over a list of memory entries that the
// caller supplies.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <emmintrin.h>

#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/vectors/vector_store.hpp"
#include "orlith/core/vectors.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault.hpp"

namespace orlith::embedvault {

using orlith::py::Kind;

namespace {

// The keys a search reads from every memory. A plain dict is looked up with
// an exact str of the same text, which finds the same entry whatever the
// object; so the very str objects that the first plain dict uses for these
// names are taken (a list read from a file shares one str per key), and later
// lookups match their keys by identity instead of comparing texts.
class MemoryKeys {
 public:
  enum Name { Id, Restatement, Content, Keywords, Topic, Persons, Importance, kCount };

  // memory.get(name, dflt), as mget() does it.
  Ref get(PyObject* m, Name name, PyObject* dflt) {
    if (!PyDict_CheckExact(m)) return mget(m, kText[name], dflt);
    if (!adopted_) adopt(m);
    PyObject* k = obj_[name] ? obj_[name].get() : orlith::py::interned(kText[name]);
    if (!k) return Ref();
    PyObject* hit = PyDict_GetItemWithError(m, k);
    if (!hit && PyErr_Occurred()) return Ref();
    return Ref::borrow(hit ? hit : dflt);
  }

 private:
  static constexpr const char* kText[kCount] = {
      "id", "lossless_restatement", "content", "keywords", "topic", "persons", "importance"};
  void adopt(PyObject* d) {
    adopted_ = true;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !PyUnicode_IS_READY(k) || !PyUnicode_IS_ASCII(k)) continue;
      const char* t = static_cast<const char*>(PyUnicode_DATA(k));
      const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k));
      for (int i = 0; i < kCount; ++i) {
        if (!obj_[i] && std::strlen(kText[i]) == n && std::memcmp(kText[i], t, n) == 0) {
          // Its hash is the literal's; make sure it is cached on the object.
          if (PyObject_Hash(k) == -1) {
            PyErr_Clear();
            break;
          }
          obj_[i] = Ref::borrow(k);
          break;
        }
      }
    }
  }
  Ref obj_[kCount];
  bool adopted_ = false;
};

// A shallow copy of a result map with `key` set (in place when present).
Ref copy_with(PyObject* m, const char* key, PyObject* value) {
  Ref out;
  if (PyDict_Check(m)) {
    out = Ref::steal(PyDict_Copy(m));
  } else {
    out = Ref::steal(PyDict_New());
    if (out && PyDict_Merge(out.get(), m, 1) != 0) return Ref();
  }
  if (!out || PyDict_SetItemString(out.get(), key, value) != 0) return Ref();
  return out;
}

// Sorts a list of result maps by `key`, highest first, stably, through the
// interpreter (used only when a score is NaN, where Python's order is its own).
bool python_sort(PyObject* list, const char* key) {
  Ref op = Ref::steal(PyImport_ImportModule("operator"));
  if (!op) return false;
  Ref getter = Ref::steal(PyObject_CallMethod(op.get(), "itemgetter", "s", key));
  if (!getter) return false;
  Ref sort = Ref::steal(PyObject_GetAttrString(list, "sort"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kw = Ref::steal(Py_BuildValue("{s:O,s:O}", "key", getter.get(), "reverse", Py_True));
  if (!sort || !args || !kw) return false;
  Ref r = Ref::steal(PyObject_Call(sort.get(), args.get(), kw.get()));
  return static_cast<bool>(r);
}

// Ranks the kept memories by score and builds the results: copies of the
// memories with `key` set to the score. Results are made only for the ones
// that are returned; `mem(i)` gives kept memory i (null: error set).
template <class Mem>
PyObject* ranked_results(std::size_t n, Mem mem, const std::vector<double>& scores, std::int64_t top_k,
                         const char* key) {
  if (!has_nan(scores)) {
    const std::size_t end = orlith::num::first_n(n, top_k);
    std::vector<std::size_t> order = first_ranked(scores, end);
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(end)));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < end; ++k) {
      const std::size_t i = order[k];
      Ref s = Ref::steal(PyFloat_FromDouble(scores[i]));
      if (!s) return nullptr;
      Ref m = mem(i);
      if (!m) return nullptr;
      Ref r = copy_with(m.get(), key, s.get());
      if (!r) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), r.release());
    }
    return out.release();
  }
  Ref all = Ref::steal(PyList_New(0));
  if (!all) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Ref s = Ref::steal(PyFloat_FromDouble(scores[i]));
    if (!s) return nullptr;
    Ref m = mem(i);
    if (!m) return nullptr;
    Ref r = copy_with(m.get(), key, s.get());
    if (!r || PyList_Append(all.get(), r.get()) != 0) return nullptr;
  }
  if (!python_sort(all.get(), key)) return nullptr;
  const std::size_t end = orlith::num::first_n(n, top_k);
  return PyList_GetSlice(all.get(), 0, static_cast<Py_ssize_t>(end));
}

// Cosine of the query against many rows (pure C++, on the caller's thread).
void cosine_rows(const double* q, std::size_t n, double qn, const double* const* rows, const double* norms,
                 std::size_t count, double* out) {
  orlith::vstore::cosine_many(q, n, qn, rows, norms, count, out);
}

bool native_client(PyObject* client) {
  return orlith::py::exactly(client, reinterpret_cast<PyTypeObject*>(state().client_type),
                             {"cosine_similarity"});
}

// The lower-cased text of a value the way value.lower() would give it.
bool lowered(PyObject* o, std::string& out) {
  out.clear();
  if (PyUnicode_Check(o)) {
    if (PyUnicode_IS_READY(o) && PyUnicode_IS_ASCII(o)) {
      // ASCII: the str's own bytes are its UTF-8 text.
      const char* d = static_cast<const char*>(PyUnicode_DATA(o));
      const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
      out.assign(d, n);
      char* w = out.data();
      std::size_t i = 0;
      // Sixteen bytes at a time: 'A'..'Z' are the bytes above '@' and below
      // '[' (signed compares are right for ASCII), and get 0x20 added.
      const __m128i at = _mm_set1_epi8('@'), bracket = _mm_set1_epi8('['), bit = _mm_set1_epi8(0x20);
      for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, at), _mm_cmplt_epi8(v, bracket));
        v = _mm_or_si128(v, _mm_and_si128(upper, bit));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), v);
      }
      for (; i < n; ++i) {
        const char ch = w[i];
        if (ch >= 'A' && ch <= 'Z') w[i] = static_cast<char>(ch + 32);
      }
      return true;
    }
    std::string raw;
    if (!orlith::py::to_wtf8(o, raw)) return false;
    orlith::text::lower_into(raw, out);
    return true;
  }
  Ref r = Ref::steal(PyObject_CallMethod(o, "lower", nullptr));
  if (!r) return false;
  if (!PyUnicode_Check(r.get())) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not 'str'");
    return false;
  }
  return orlith::py::to_wtf8(r.get(), out);
}

// Each element of `seq` lowered, through add() of the fields.
template <class Add>
bool lowered_items(PyObject* seq, Add add) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      Ref it = Ref::borrow(PyList_GET_ITEM(seq, i));
      if (!lowered(it.get(), add())) return false;
    }
    return true;
  }
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) return false;
  while (Ref it = Ref::steal(PyIter_Next(iter.get()))) {
    if (!lowered(it.get(), add())) return false;
  }
  return !PyErr_Occurred();
}

// The empty tuple (the interpreter's own, kept alive by this reference).
PyObject* empty_tuple() {
  static PyObject* t = PyTuple_New(0);
  return t;
}

// 1 + importance, as `score * (1 + importance)` would use it: the core's
// arithmetic for floats and ints, the interpreter's for any other number.
bool importance_factor(PyObject* imp, double& out) {
  if (PyFloat_CheckExact(imp)) {
    out = orlith::kw::importance_factor(PyFloat_AS_DOUBLE(imp));
    return true;
  }
  if (PyLong_CheckExact(imp) || PyBool_Check(imp)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(imp, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
      out = orlith::kw::importance_factor(static_cast<std::int64_t>(v));
      return true;
    }
    // Beyond int64: the interpreter's exact sum below (no text round trip,
    // which the int-to-str digit limit could refuse).
  }
  Ref one = Ref::steal(PyLong_FromLong(1));
  Ref t = Ref::steal(PyNumber_Add(one.get(), imp));
  if (!t) return false;
  if (PyLong_Check(t.get())) {
    out = PyLong_AsDouble(t.get());
    return !(out == -1.0 && PyErr_Occurred());
  }
  if (PyFloat_Check(t.get())) {
    out = PyFloat_AS_DOUBLE(t.get());
    return true;
  }
  Ref probe = Ref::steal(PyFloat_FromDouble(1.0));
  Ref prod = Ref::steal(PyNumber_Multiply(probe.get(), t.get()));
  if (!prod) return false;
  out = PyFloat_AsDouble(t.get());
  return !(out == -1.0 && PyErr_Occurred());
}

// The interpreter objects' reader of the scoring fields (the rule is the
// core's gather_fields): memory.get(...) with the defaults the rule names.
class ObjectReader {
 public:
  ObjectReader(MemoryKeys& keys, PyObject* m, PyObject* empty_str, PyObject* half)
      : keys_(keys), m_(m), empty_str_(empty_str), half_(half) {}

  bool content(std::string& out) {
    Ref text = keys_.get(m_, MemoryKeys::Restatement, Py_None);
    if (!text) return false;
    bool has;
    if (!orlith::py::arg_truth(text.get(), has)) return false;
    if (!has) {
      text = keys_.get(m_, MemoryKeys::Content, empty_str_);
      if (!text) return false;
    }
    return lowered(text.get(), out);
  }
  template <class Add>
  bool keywords(Add add) {
    return items(MemoryKeys::Keywords, add);
  }
  bool topic(std::string& out) {
    Ref topic = keys_.get(m_, MemoryKeys::Topic, empty_str_);
    return topic && lowered(topic.get(), out);
  }
  template <class Add>
  bool persons(Add add) {
    return items(MemoryKeys::Persons, add);
  }
  bool importance(double& factor) {
    Ref imp = keys_.get(m_, MemoryKeys::Importance, half_);
    return imp && importance_factor(imp.get(), factor);
  }

 private:
  // The default of a missing list: an empty one, made only when the
  // memory's own get() could see it (a plain dict never does, and an empty
  // sequence adds nothing).
  template <class Add>
  bool items(MemoryKeys::Name name, Add add) {
    Ref empty;
    if (PyDict_CheckExact(m_)) {
      empty = Ref::borrow(empty_tuple());
    } else {
      empty = Ref::steal(PyList_New(0));
      if (!empty) return false;
    }
    Ref seq = keys_.get(m_, name, empty.get());
    return seq && lowered_items(seq.get(), add);
  }

  MemoryKeys& keys_;
  PyObject* m_;
  PyObject* empty_str_;
  PyObject* half_;
};

bool gather(MemoryKeys& keys, PyObject* m, orlith::kw::Fields& f, PyObject* empty_str, PyObject* half) {
  ObjectReader r(keys, m, empty_str, half);
  return orlith::kw::gather_fields(r, f);
}

// ---- the cached state's lookup table and scan layout

static_assert(sizeof(Py_hash_t) == sizeof(std::int64_t), "key tables hold the interpreter's hashes");

// The slot of `id` through the key table: >= 0 found, -1 absent, -2 when the
// table cannot answer for this id (the index dict must). `guess` is the slot
// to try first: memories are mostly listed in the order their vectors were
// added, so the slot after the previous one is usually right, and trying it
// walks the keys in order instead of jumping around the table.
inline Py_ssize_t table_find(const FileState& fs, const KeyTable& t, PyObject* id,
                             std::size_t guess) noexcept {
  if (!t.usable || !PyUnicode_CheckExact(id) || !PyUnicode_IS_READY(id)) return -2;
  if (t.unique && guess < fs.keys.size() && same_text(fs.keys[guess].get(), id))
    return static_cast<Py_ssize_t>(guess);
  const Py_hash_t h = PyObject_Hash(id);
  if (h == -1) {
    PyErr_Clear();
    return -2;
  }
  return static_cast<Py_ssize_t>(
      t.find(h, [&](std::uint32_t slot) { return same_text(fs.keys[slot].get(), id); }));
}

// Asks for the memories a few places ahead (their dict headers, then their
// key tables) so that the cache misses of the walk overlap. Only reads; the
// walk itself still takes each memory in turn.
inline void prefetch_ahead(PyObject* list, Py_ssize_t i) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (i + 16 < n) __builtin_prefetch(PyList_GET_ITEM(list, i + 16));
  if (i + 8 < n) {
    orlith::py::prefetch_dict_keys(PyList_GET_ITEM(list, i + 8));
  }
}

inline bool nonempty_id(PyObject* id, bool& has) {
  if (PyUnicode_CheckExact(id)) {
    has = PyUnicode_GET_LENGTH(id) != 0;
    return true;
  }
  return orlith::py::arg_truth(id, has);
}

}  // namespace

// ------------------------------------------------------------------ semantic

namespace {

// One semantic search, in named steps: the query's vector, the agent's
// stored vectors (the cached state itself when it is ours, else the loaded
// map), each memory's vector (stored, or embedded now when auto_embed is
// on), the similarities (one pass in C++ without the interpreter lock when
// the client is ours, the client's cosine_similarity otherwise) and the
// ranking. Every step returns false with a Python error set.
class SemanticSearch {
 public:
  SemanticSearch(PyObject* self, Vault* v, PyObject* agent_id, double threshold)
      : self_(self), v_(v), agent_id_(agent_id), threshold_(threshold) {}

  // A state of at least this many entries is large.
  static constexpr std::size_t kLargeState = 4096;
  // This call searched a large state (or read a large file).
  bool large() const noexcept { return large_; }

  // The query's vector from the client. `failed` is set (and the failure
  // written out) when embedding raised an Exception: the search gives [].
  bool embed_query(PyObject* query, bool& failed) {
    failed = false;
    client_ = get_attr(self_, "embedding_client");
    if (client_) qvec_ = embed_with(client_.get(), query);
    if (qvec_) return true;
    if (!orlith::py::pending_is_exception()) return false;
    std::string e = orlith::py::take_error_text();
    failed = true;
    return kDiag.err("Failed to embed query: " + e);
  }

  // The stored vectors, the vector maker, and whether the C++ scan applies.
  bool open_vectors() {
    own_cv_ = native_create_vector();
    if (own_cv_ && native_method(self_, "_load_vectors") && native_method(self_, "_to_list") &&
        !current_state(self_, agent_id_, fs_))
      return false;
    if (!fs_ && !load_any(self_, v_, agent_id_, wm_)) return false;
    if (!fs_ && own_cv_ && native_method(self_, "_load_vectors") && native_method(self_, "_to_list")) {
      // The file just read is cached now: its state answers through the key
      // table, and the loaded map (a second list of every entry) goes.
      if (!cached_state(self_, agent_id_, fs_)) return false;
      if (fs_) wm_ = WorkMap{};
    }
    large_ = (fs_ ? fs_->keys.size() : wm_.items.size()) >= kLargeState;
    cv_ = own_cv_ ? Ref::borrow(state().create_vector) : module_global("create_vector");
    if (!cv_) return false;
    fast_ =
        native_client(client_.get()) && (float_buffer(qvec_.get(), q_) || exact_float_list(qvec_.get(), q_));
    qnorm_ = fast_ ? orlith::vec::norm(q_.data(), q_.size()) : 0.0;
    thr_ = Ref::steal(PyFloat_FromDouble(threshold_));
    empty_ = Ref::steal(PyUnicode_FromString(""));
    if (!thr_ || !empty_) return false;
    ktab_ = fs_ ? key_table(*fs_) : nullptr;
    // Vectors this call adds (appended to the state in place) are not
    // among the ones it started with.
    limit_ = fs_ ? fs_->keys.size() : 0;
    return true;
  }

  // Each memory with a non-empty id and a vector becomes a candidate.
  bool collect(PyObject* memories) {
    cands_.reserve(static_cast<std::size_t>(PyList_GET_SIZE(memories)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memories); ++i) {
      prefetch_ahead(memories, i);
      Cand c;
      c.mem = Ref::borrow(PyList_GET_ITEM(memories, i));
      if (!consider(std::move(c), nullptr)) return false;
    }
    return true;
  }
  // The same over memories held by their owner: a memory whose id is a text
  // needs no map unless its vector is made now or it is returned.
  bool collect(const MemorySource& src) {
    src_ = &src;
    const std::size_t n = src.size();
    cands_.reserve(n);
    std::string_view text;
    for (std::size_t i = 0; i < n; ++i) {
      Cand c;
      c.src_index = i;
      Ref eid;
      if (src.id_text(i, text)) {
        if (text.empty()) continue;
        eid = Ref::steal(orlith::py::from_wtf8(text));
        if (!eid) return false;
      } else if (!materialize(c)) {
        return false;
      }
      if (!consider(std::move(c), eid.get())) return false;
    }
    return true;
  }

  // The similarities of the candidates that C++ compares.
  void score() {
    std::vector<const double*> rows;
    std::vector<double> norms;
    std::vector<std::size_t> where;
    for (std::size_t k = 0; k < cands_.size(); ++k) {
      if (!cands_[k].row) continue;
      rows.push_back(cands_[k].row);
      norms.push_back(cands_[k].norm);
      where.push_back(k);
    }
    if (rows.empty()) return;
    std::vector<double> sims(rows.size());
    {
      orlith::py::GilRelease nogil;
      cosine_rows(q_.data(), q_.size(), qnorm_, rows.data(), norms.data(), rows.size(), sims.data());
    }
    for (std::size_t j = 0; j < where.size(); ++j) cands_[where[j]].score = sims[j];
  }

  // The vectors of the memories that collect() queued, made and stored
  // together; then each memory is compared in its place. A memory whose
  // vector could not be made stays out.
  bool make_missing() {
    std::vector<NewVector> made;
    made.swap(missing_);
    if (!add_vectors_for_search(self_, v_, agent_id_, made)) return false;
    for (std::size_t k = 0; k < made.size(); ++k) {
      Cand& c = cands_[missing_at_[k]];
      const NewVector& nv = made[k];
      bool has = nv.slot.has_data() && nv.slot.length() != 0;
      if (!nv.slot.has_data() && !orlith::py::arg_truth(nv.list.get(), has)) return false;
      if (!has) continue;
      Vec vec;
      if (own_cv_ && nv.slot.has_data()) {
        keep_.push_back(nv.slot.chunk);
        vec.take(nv.slot);
      } else if (!make_vector(nv.slot.has_data() ? float_list(nv.slot.data(), nv.slot.length()) : nv.list,
                              vec)) {
        return false;
      }
      bool kept = false;
      if (!compare(c, vec, kept)) return false;
      c.waiting = !kept;
    }
    return true;
  }

  // After an Exception in collect(): the memories queued before it still get
  // their vectors stored, as they had by then one at a time; the error stays
  // the one raised.
  void make_missing_after_error() {
    if (missing_.empty() || !orlith::py::pending_is_exception()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!add_vectors_for_search(self_, v_, agent_id_, missing_)) PyErr_Clear();
    missing_.clear();
    PyErr_Restore(type, value, tb);
  }

  PyObject* ranked(std::int64_t top_k) {
    std::vector<Cand*> kept;
    std::vector<double> scores;
    kept.reserve(cands_.size());
    scores.reserve(cands_.size());
    for (Cand& c : cands_) {
      if (c.waiting || (c.row && !(c.score >= threshold_))) continue;
      kept.push_back(&c);
      scores.push_back(c.score);
    }
    return ranked_results(
        kept.size(), [&](std::size_t i) { return materialize(*kept[i]) ? kept[i]->mem : Ref(); }, scores,
        top_k, "semantic_score");
  }

 private:
  struct Cand {
    Ref mem;  // null until needed for a memory of src_
    std::size_t src_index = 0;
    double score = 0.0;
    const double* row = nullptr;  // deferred: the similarity is computed in one pass by score()
    double norm = 0.0;
    Py_ssize_t state_slot = -1;  // the row is this slot of the cached state
    bool waiting = false;        // its vector is still to be made (out when none is)
  };
  // A memory's vector: floats in C++ (row), or a vector object (obj).
  struct Vec {
    const double* row = nullptr;
    std::size_t len = 0;
    double norm = 0.0;
    Ref obj;
    void take(const Slot& s) {
      row = s.data();
      len = s.length();
      norm = s.norm();
    }
  };

  // The memory's map (made from the source on first need).
  bool materialize(Cand& c) {
    if (!c.mem) c.mem = Ref::steal(src_->object(c.src_index));
    return static_cast<bool>(c.mem);
  }

  // A memory with its id (`eid`, or read from its map when null): kept as
  // a candidate when it has a non-empty id and a vector.
  bool consider(Cand c, PyObject* eid) {
    Ref id;
    if (!eid) {
      id = mkeys_.get(c.mem.get(), MemoryKeys::Id, Py_None);
      if (!id) return false;
      bool has;
      if (!nonempty_id(id.get(), has)) return false;
      if (!has) return true;
      eid = id.get();
    }
    Vec vec;
    bool found = false;
    if (!stored_vector(eid, c, vec, found)) return false;
    if (!found) return queue_missing(std::move(c), eid);
    bool kept = false;
    if (!compare(c, vec, kept)) return false;
    if (kept) cands_.push_back(std::move(c));
    return true;
  }

  // create_vector(list) for a stored list.
  bool make_vector(Ref stored, Vec& vec) {
    if (!stored) return false;
    vec.obj = Ref::steal(PyObject_CallFunctionObjArgs(cv_.get(), stored.get(), nullptr));
    return static_cast<bool>(vec.obj);
  }

  // The vector stored for `eid` (found false when there is none).
  bool stored_vector(PyObject* eid, Cand& c, Vec& vec, bool& found) {
    if (fs_) {
      Py_ssize_t k = table_find(*fs_, *ktab_, eid, next_slot_);
      if (k == -2) {
        k = state_find(*fs_, eid);
        if (k == -2) return false;
      }
      if (k < 0 || static_cast<std::size_t>(k) >= limit_) return true;
      found = true;
      const Slot& s = fs_->snap->slots[static_cast<std::size_t>(k)];
      if (!s.has_data()) return make_vector(to_list(fs_->objs[k].get()), vec);
      vec.take(s);
      c.state_slot = k;
      next_slot_ = static_cast<std::size_t>(k) + 1;
      return true;
    }
    Py_ssize_t pos = work_find(wm_, eid);
    if (pos == -2) return false;
    if (pos < 0) return true;
    found = true;
    const Item& it = wm_.items[static_cast<std::size_t>(pos)];
    if (own_cv_ && it.slot.has_data()) {
      vec.take(it.slot);
      return true;
    }
    return make_vector(item_value(it), vec);
  }

  // A memory without a stored vector: when auto_embed is on and it has a
  // text, it waits in its place for the vectors that make_missing() makes.
  bool queue_missing(Cand c, PyObject* eid) {
    bool has;
    Ref ae = get_attr(self_, "auto_embed");
    if (!ae || !orlith::py::arg_truth(ae.get(), has)) return false;
    if (!has) return true;
    if (!materialize(c)) return false;
    Ref text = mget(c.mem.get(), "lossless_restatement", Py_None);
    if (!text || !orlith::py::arg_truth(text.get(), has)) return false;
    if (!has) {
      text = mget(c.mem.get(), "content", empty_.get());
      if (!text || !orlith::py::arg_truth(text.get(), has)) return false;
    }
    if (!has) return true;
    // add_vector's own argument checks, at this memory.
    if (orlith::py::native(self_, state().vault_type, {"add_vector"}) &&
        (!orlith::py::check_arg(eid, orlith::py::Kind::Str, "add_vector", "entry_id") ||
         !orlith::py::check_arg(text.get(), orlith::py::Kind::Str, "add_vector", "text")))
      return false;
    c.waiting = true;
    missing_.push_back(NewVector{Ref::borrow(eid), std::move(text), Ref(), Slot{}});
    missing_at_.push_back(cands_.size());
    cands_.push_back(std::move(c));
    return true;
  }

  // The candidate's vector against the query: deferred to score() when C++
  // compares it, compared by the client's cosine_similarity now otherwise
  // (`kept` when it reaches the threshold).
  bool compare(Cand& c, Vec& vec, bool& kept) {
    kept = false;
    if (fast_) {
      if (!vec.row && vec.obj && Py_TYPE(vec.obj.get()) == state().vector_type &&
          float_buffer(vec.obj.get(), tmp_)) {
        keep_.push_back(make_chunk(tmp_.data(), tmp_.size()));
        vec.row = keep_.back()->data(0);
        vec.len = tmp_.size();
        vec.norm = keep_.back()->norm[0];
      }
      if (vec.row && vec.len == q_.size()) {
        c.row = vec.row;
        c.norm = vec.norm;
        kept = true;
        return true;
      }
    }
    if (!vec.obj) {
      // The client gets the vector object the cache stands for.
      Ref lst = float_list(vec.row, vec.len);
      if (!lst) return false;
      vec.obj = Ref::steal(PyObject_CallFunctionObjArgs(cv_.get(), lst.get(), nullptr));
      if (!vec.obj) return false;
    }
    int r = python_cosine(c, vec.obj.get());
    if (r < 0) return false;
    kept = r > 0;
    return true;
  }

  // client.cosine_similarity(query, vec) >= threshold: 1 kept (score set),
  // 0 not, -1 error.
  int python_cosine(Cand& c, PyObject* vec) {
    if (!cos_fn_) {
      cos_fn_ = get_attr(client_.get(), "cosine_similarity");
      if (!cos_fn_) return -1;
    }
    Ref sim = Ref::steal(PyObject_CallFunctionObjArgs(cos_fn_.get(), qvec_.get(), vec, nullptr));
    if (!sim) return -1;
    int ge = PyObject_RichCompareBool(sim.get(), thr_.get(), Py_GE);
    if (ge <= 0) return ge;
    Ref f = Ref::steal(PyNumber_Float(sim.get()));
    if (!f) return -1;
    c.score = PyFloat_AS_DOUBLE(f.get());
    return 1;
  }

  PyObject* self_;
  Vault* v_;
  PyObject* agent_id_;
  double threshold_;
  Ref client_, qvec_, cv_, cos_fn_, thr_, empty_;
  bool own_cv_ = false, fast_ = false;
  std::vector<double> q_, tmp_;
  double qnorm_ = 0.0;
  FileRef fs_;
  WorkMap wm_;
  std::shared_ptr<const KeyTable> ktab_;
  bool large_ = false;
  std::size_t limit_ = 0;
  std::size_t next_slot_ = 0;
  MemoryKeys mkeys_;
  const MemorySource* src_ = nullptr;
  std::vector<Cand> cands_;
  std::vector<ChunkRef> keep_;           // floats of vectors made during the call
  std::vector<NewVector> missing_;       // memories whose vector is made after collect()
  std::vector<std::size_t> missing_at_;  // their places in cands_
};

}  // namespace

namespace {

// The steps of a semantic search over a list or a source of memories.
template <class Memories>
PyObject* run_semantic(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                       const Memories& memories, std::int64_t top_k, double threshold) {
  bool large = false;
  PyObject* result = [&]() -> PyObject* {
    SemanticSearch search(self, v, agent_id, threshold);
    bool failed = false;
    if (!search.embed_query(query, failed)) return nullptr;
    if (failed) return PyList_New(0);
    if (!search.open_vectors()) return nullptr;
    large = search.large();
    if (!search.collect(memories)) {
      search.make_missing_after_error();
      return nullptr;
    }
    if (!search.make_missing()) return nullptr;
    search.score();
    return search.ranked(top_k);
  }();
  // The search's workspace over a large state (a few tens of bytes a
  // memory), and a read's scratch, are free now: their pages go back.
  if (large) release_free_heap();
  return result;
}

}  // namespace

PyObject* semantic_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, PyObject* memories,
                          PyObject* top_k_obj, PyObject* threshold_obj) {
  const char* fn = "semantic_search";
  std::int64_t top_k = 0;
  double threshold = 0.0;
  if (!orlith::py::check_arg(agent_id, Kind::Str, fn, "agent_id") ||
      !orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      !orlith::py::check_arg(memories, Kind::List, fn, "memories") ||
      !orlith::py::arg_int(top_k_obj, fn, "top_k", top_k) ||
      !orlith::py::arg_float(threshold_obj, fn, "threshold", threshold))
    return nullptr;
  if (PyList_GET_SIZE(memories) == 0) return PyList_New(0);
  return run_semantic(self, v, agent_id, query, memories, top_k, threshold);
}

PyObject* semantic_search_source(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                                 const MemorySource& memories, PyObject* top_k_obj) {
  const char* fn = "semantic_search";
  std::int64_t top_k = 0;
  if (!orlith::py::check_arg(agent_id, Kind::Str, fn, "agent_id") ||
      !orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      !orlith::py::arg_int(top_k_obj, fn, "top_k", top_k))
    return nullptr;
  if (memories.size() == 0) return PyList_New(0);
  return run_semantic(self, v, agent_id, query, memories, top_k, 0.0);
}

// ------------------------------------------------------------------- keyword

namespace {

// The keyword search over the memories 0 .. count() - 1 (count() is asked
// again at each step, as a loop over a list does): `texts(i, scratch)` gives
// the memory's texts (null: error set), `mem(i)` the memory for a result.
template <class Count, class Texts, class Mem>
PyObject* keyword_ranked(PyObject* query, Count count, Texts texts, Mem mem, PyObject* top_k_obj) {
  const char* fn = "keyword_search";
  std::int64_t top_k = 0;
  if (!orlith::py::arg_int(top_k_obj, fn, "top_k", top_k)) return nullptr;
  std::string qtext;
  if (!orlith::py::to_wtf8(query, qtext)) return nullptr;
  orlith::kw::Query q = orlith::kw::prepare_query(qtext, orlith::kw::index_stopwords());
  if (q.empty()) return PyList_New(0);

  orlith::kw::Fields scratch;
  std::vector<std::size_t> kept;
  std::vector<double> scores;
  for (std::size_t i = 0; i < count(); ++i) {
    const orlith::kw::Fields* f = texts(i, scratch);
    if (!f) return nullptr;
    orlith::kw::Score s = orlith::kw::score(q, *f);
    if (!s.kept) continue;
    kept.push_back(i);
    scores.push_back(orlith::num::round3(s.score));
  }
  return ranked_results(
      kept.size(), [&](std::size_t k) { return mem(kept[k]); }, scores, top_k, "keyword_score");
}

}  // namespace

PyObject* keyword_search(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k_obj) {
  (void)self;
  const char* fn = "keyword_search";
  if (!orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      !orlith::py::check_arg(memories, Kind::List, fn, "memories"))
    return nullptr;
  Ref empty_str = Ref::steal(PyUnicode_FromString(""));
  Ref half = Ref::steal(PyFloat_FromDouble(0.5));
  if (!empty_str || !half) return nullptr;
  MemoryKeys mkeys;
  // The list may change while a host's method runs: the memories scored are
  // held here.
  std::vector<Ref> mems;
  return keyword_ranked(
      query, [&] { return static_cast<std::size_t>(PyList_GET_SIZE(memories)); },
      [&](std::size_t i, orlith::kw::Fields& f) -> const orlith::kw::Fields* {
        prefetch_ahead(memories, static_cast<Py_ssize_t>(i));
        Ref m = Ref::borrow(PyList_GET_ITEM(memories, static_cast<Py_ssize_t>(i)));
        if (!gather(mkeys, m.get(), f, empty_str.get(), half.get())) return nullptr;
        if (mems.size() <= i) mems.resize(i + 1);
        mems[i] = std::move(m);
        return &f;
      },
      [&](std::size_t i) { return mems[i]; }, top_k_obj);
}

PyObject* keyword_search_source(PyObject* query, const MemorySource& src, PyObject* top_k_obj) {
  if (!orlith::py::check_arg(query, Kind::Str, "keyword_search", "query")) return nullptr;
  Ref empty_str = Ref::steal(PyUnicode_FromString(""));
  Ref half = Ref::steal(PyFloat_FromDouble(0.5));
  if (!empty_str || !half) return nullptr;
  MemoryKeys mkeys;
  std::vector<Ref> made(src.size());
  auto object = [&](std::size_t i) {
    if (!made[i]) made[i] = Ref::steal(src.object(i));
    return made[i];
  };
  return keyword_ranked(
      query, [&] { return src.size(); },
      [&](std::size_t i, orlith::kw::Fields& f) -> const orlith::kw::Fields* {
        if (const orlith::kw::Fields* own = src.fields(i)) return own;
        Ref m = object(i);
        if (!m || !gather(mkeys, m.get(), f, empty_str.get(), half.get())) return nullptr;
        return &f;
      },
      object, top_k_obj);
}

// -------------------------------------------------------------------- hybrid

namespace {

// Python's max() over r[key] for the results; `out` stays null when empty.
bool max_score(const std::vector<Ref>& scores, Ref& out) {
  out = Ref();
  for (const Ref& s : scores) {
    if (!out) {
      out = s;
      continue;
    }
    int gt = PyObject_RichCompareBool(s.get(), out.get(), Py_GT);
    if (gt < 0) return false;
    if (gt) out = s;
  }
  return true;
}

Ref round3_obj(PyObject* x) {
  if (PyFloat_Check(x)) return Ref::steal(PyFloat_FromDouble(orlith::num::round3(PyFloat_AS_DOUBLE(x))));
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return Ref();
  return Ref::steal(PyObject_CallMethod(builtins.get(), "round", "Oi", x, 3));
}

// Calls a search method by name with keyword arguments; the C++ search
// directly when the instance does not replace it.
Ref call_by_name(PyObject* self, const char* name, PyObject* kwargs) {
  Ref meth = Ref::steal(PyObject_GetAttrString(self, name));
  if (!meth) return Ref();
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return Ref();
  return Ref::steal(PyObject_Call(meth.get(), args.get(), kwargs));
}

// The results of a pass as a list of maps, with their score values.
bool pass_items(PyObject* results, const char* key, std::vector<Ref>& items, std::vector<Ref>& scores) {
  Ref iter = Ref::steal(PyObject_GetIter(results));
  if (!iter) return false;
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) return false;
  while (Ref r = Ref::steal(PyIter_Next(iter.get()))) {
    Ref s = Ref::steal(PyObject_GetItem(r.get(), k.get()));
    if (!s) return false;
    items.push_back(r);
    scores.push_back(s);
  }
  return !PyErr_Occurred();
}

}  // namespace

namespace {

// The memories of a hybrid search: a list, or memories held by their owner
// whose list is made only when a host's method must get one.
struct Memories {
  PyObject* list = nullptr;
  const MemorySource* src = nullptr;
  Ref made;
  std::size_t size() const { return src ? src->size() : static_cast<std::size_t>(PyList_GET_SIZE(list)); }
  PyObject* as_list() {
    if (list) return list;
    if (!made) made = Ref::steal(source_list(*src));
    return made.get();
  }
};

PyObject* hybrid_core(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, Memories& memories,
                      PyObject* top_k_obj, PyObject* semantic_weight, PyObject* keyword_weight,
                      PyObject* threshold_obj) {
  const char* fn = "hybrid_search";
  std::int64_t top_k = 0;
  double sw = 0, kw = 0, threshold = 0;
  if (!orlith::py::check_arg(agent_id, Kind::Str, fn, "agent_id") ||
      !orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      (memories.list && !orlith::py::check_arg(memories.list, Kind::List, fn, "memories")) ||
      !orlith::py::arg_int(top_k_obj, fn, "top_k", top_k) ||
      !orlith::py::arg_float(semantic_weight, fn, "semantic_weight", sw) ||
      !orlith::py::arg_float(keyword_weight, fn, "keyword_weight", kw) ||
      !orlith::py::arg_float(threshold_obj, fn, "threshold", threshold))
    return nullptr;
  const std::size_t n = memories.size();
  if (n == 0) return PyList_New(0);
  const std::int64_t depth =
      std::min<std::int64_t>(orlith::num::sat_mul(3, top_k), static_cast<std::int64_t>(n));
  Ref depth_obj = Ref::steal(PyLong_FromLongLong(depth));
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!depth_obj || !zero) return nullptr;

  Ref sem;
  if (native_method(self, "semantic_search")) {
    sem = Ref::steal(
        memories.src ? semantic_search_source(self, v, agent_id, query, *memories.src, depth_obj.get())
                     : semantic_search(self, v, agent_id, query, memories.list, depth_obj.get(), zero.get()));
  } else {
    PyObject* list = memories.as_list();
    if (!list) return nullptr;
    Ref kwargs =
        Ref::steal(Py_BuildValue("{s:O,s:O,s:O,s:O,s:O}", "agent_id", agent_id, "query", query, "memories",
                                 list, "top_k", depth_obj.get(), "threshold", zero.get()));
    if (!kwargs) return nullptr;
    sem = call_by_name(self, "semantic_search", kwargs.get());
  }
  if (!sem) return nullptr;
  Ref kwr;
  if (native_method(self, "keyword_search")) {
    kwr = Ref::steal(memories.src ? keyword_search_source(query, *memories.src, depth_obj.get())
                                  : keyword_search(self, query, memories.list, depth_obj.get()));
  } else {
    PyObject* list = memories.as_list();
    if (!list) return nullptr;
    Ref kwargs = Ref::steal(
        Py_BuildValue("{s:O,s:O,s:O}", "query", query, "memories", list, "top_k", depth_obj.get()));
    if (!kwargs) return nullptr;
    kwr = call_by_name(self, "keyword_search", kwargs.get());
  }
  if (!kwr) return nullptr;

  struct Rec {
    Ref entry;
    Ref sem;
    Ref kw;
  };
  std::vector<Rec> recs;
  Ref index = Ref::steal(PyDict_New());
  Ref one = Ref::steal(PyFloat_FromDouble(1.0));
  if (!index || !one) return nullptr;

  auto run_pass = [&](PyObject* results, const char* key, bool semantic) -> bool {
    std::vector<Ref> items, scores;
    if (!pass_items(results, key, items, scores)) return false;
    Ref mx;
    if (!max_score(scores, mx)) return false;
    if (mx) {
      int t = PyObject_IsTrue(mx.get());
      if (t < 0) return false;
      if (!t) mx = one;
    } else {
      mx = one;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      Ref id = mget(items[i].get(), "id", Py_None);
      if (!id) return false;
      bool has;
      if (!orlith::py::arg_truth(id.get(), has)) return false;
      if (!has) continue;
      Ref norm = Ref::steal(PyNumber_TrueDivide(scores[i].get(), mx.get()));
      if (!norm) return false;
      PyObject* hit = PyDict_GetItemWithError(index.get(), id.get());
      if (!hit && PyErr_Occurred()) return false;
      if (semantic) {
        if (hit) {
          recs[static_cast<std::size_t>(PyLong_AsSsize_t(hit))] = Rec{items[i], norm, zero};
        } else {
          Ref pos = Ref::steal(PyLong_FromSize_t(recs.size()));
          if (!pos || PyDict_SetItem(index.get(), id.get(), pos.get()) != 0) return false;
          recs.push_back(Rec{items[i], norm, zero});
        }
      } else {
        if (hit) {
          recs[static_cast<std::size_t>(PyLong_AsSsize_t(hit))].kw = norm;
        } else {
          Ref pos = Ref::steal(PyLong_FromSize_t(recs.size()));
          if (!pos || PyDict_SetItem(index.get(), id.get(), pos.get()) != 0) return false;
          recs.push_back(Rec{items[i], zero, norm});
        }
      }
    }
    return true;
  };
  if (!run_pass(sem.get(), "semantic_score", true)) return nullptr;
  if (!run_pass(kwr.get(), "keyword_score", false)) return nullptr;

  Ref swo = Ref::steal(PyFloat_FromDouble(sw));
  Ref kwo = Ref::steal(PyFloat_FromDouble(kw));
  Ref thr = Ref::steal(PyFloat_FromDouble(threshold));
  if (!swo || !kwo || !thr) return nullptr;
  std::vector<Ref> results;
  std::vector<double> keys;
  for (const Rec& r : recs) {
    Ref a = Ref::steal(PyNumber_Multiply(swo.get(), r.sem.get()));
    if (!a) return nullptr;
    Ref b = Ref::steal(PyNumber_Multiply(kwo.get(), r.kw.get()));
    if (!b) return nullptr;
    Ref h = Ref::steal(PyNumber_Add(a.get(), b.get()));
    if (!h) return nullptr;
    int ge = PyObject_RichCompareBool(h.get(), thr.get(), Py_GE);
    if (ge < 0) return nullptr;
    if (!ge) continue;
    Ref hr = round3_obj(h.get());
    Ref sr = round3_obj(r.sem.get());
    Ref kr = round3_obj(r.kw.get());
    if (!hr || !sr || !kr) return nullptr;
    Ref out = copy_with(r.entry.get(), "hybrid_score", hr.get());
    if (!out || PyDict_SetItemString(out.get(), "semantic_score", sr.get()) != 0 ||
        PyDict_SetItemString(out.get(), "keyword_score", kr.get()) != 0)
      return nullptr;
    double key = PyFloat_AsDouble(hr.get());
    if (key == -1.0 && PyErr_Occurred()) return nullptr;
    results.push_back(std::move(out));
    keys.push_back(key);
  }
  const std::size_t end = orlith::num::first_n(results.size(), top_k);
  if (has_nan(keys)) {
    Ref all = Ref::steal(PyList_New(0));
    if (!all) return nullptr;
    for (const Ref& r : results)
      if (PyList_Append(all.get(), r.get()) != 0) return nullptr;
    if (!python_sort(all.get(), "hybrid_score")) return nullptr;
    return PyList_GetSlice(all.get(), 0, static_cast<Py_ssize_t>(end));
  }
  std::vector<std::size_t> order = first_ranked(keys, end);
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(end)));
  if (!out) return nullptr;
  for (std::size_t k = 0; k < end; ++k)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), results[order[k]].new_ref());
  return out.release();
}

}  // namespace

PyObject* hybrid_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, PyObject* memories,
                        PyObject* top_k_obj, PyObject* semantic_weight, PyObject* keyword_weight,
                        PyObject* threshold_obj) {
  Memories m;
  m.list = memories;
  return hybrid_core(self, v, agent_id, query, m, top_k_obj, semantic_weight, keyword_weight, threshold_obj);
}

PyObject* hybrid_search_source(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                               const MemorySource& memories, PyObject* top_k, PyObject* semantic_weight,
                               PyObject* keyword_weight) {
  Memories m;
  m.src = &memories;
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!zero) return nullptr;
  return hybrid_core(self, v, agent_id, query, m, top_k, semantic_weight, keyword_weight, zero.get());
}

}  // namespace orlith::embedvault
