// Semantic, keyword and hybrid search over a list of memory entries that the
// caller supplies.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vector_store.hpp"
#include "orlith/core/vectors.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/internals.hpp"

namespace nb = nanobind;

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

  // memory.get(name, dflt), as py::item does it.
  nb::object get(PyObject* m, Name name, PyObject* dflt) {
    if (!PyDict_CheckExact(m)) return py::item(m, kText[name], dflt);
    if (!adopted_) adopt(m);
    PyObject* k = obj_[name] ? obj_[name].ptr() : orlith::py::interned(kText[name]);
    PyObject* hit = py::found(PyDict_GetItemWithError(m, k));
    return nb::borrow(hit ? hit : dflt);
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
          obj_[i] = nb::borrow(k);
          break;
        }
      }
    }
  }
  nb::object obj_[kCount];
  bool adopted_ = false;
};

// A shallow copy of a result map with `key` set (in place when present).
nb::object copy_with(PyObject* m, const char* key, PyObject* value) {
  nb::object out;
  if (PyDict_Check(m)) {
    out = py::own(PyDict_Copy(m));
  } else {
    out = py::own(PyDict_New());
    py::check_int(PyDict_Merge(out.ptr(), m, 1));
  }
  py::check_int(PyDict_SetItemString(out.ptr(), key, value));
  return out;
}

// Sorts a list of result maps by `key`, highest first, stably, through the
// interpreter (used only when a score is NaN, where Python's order is its own).
void python_sort(PyObject* list, const char* key) {
  nb::object op = py::own(PyImport_ImportModule("operator"));
  nb::object getter = py::own(PyObject_CallMethod(op.ptr(), "itemgetter", "s", key));
  nb::object sort = nb::steal(PyObject_GetAttrString(list, "sort"));
  nb::object args = nb::steal(PyTuple_New(0));
  nb::object kw = nb::steal(Py_BuildValue("{s:O,s:O}", "key", getter.ptr(), "reverse", Py_True));
  py::check(sort && args && kw);
  py::own(PyObject_Call(sort.ptr(), args.ptr(), kw.ptr()));
}

// Ranks the kept memories by score and builds the results: copies of the
// memories with `key` set to the score. Results are made only for the ones
// that are returned; `mem(i)` gives kept memory i.
template <class Mem>
nb::object ranked_results(std::size_t n, Mem mem, const std::vector<double>& scores, std::int64_t top_k,
                          const char* key) {
  if (!vectors::has_nan(scores)) {
    const std::size_t end = orlith::num::first_n(n, top_k);
    std::vector<std::size_t> order = vectors::first_ranked(scores, end);
    nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(end)));
    for (std::size_t k = 0; k < end; ++k) {
      const std::size_t i = order[k];
      nb::object s = py::own(PyFloat_FromDouble(scores[i]));
      nb::object m = mem(i);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                      copy_with(m.ptr(), key, s.ptr()).release().ptr());
    }
    return out;
  }
  nb::object all = py::own(PyList_New(0));
  for (std::size_t i = 0; i < n; ++i) {
    nb::object s = py::own(PyFloat_FromDouble(scores[i]));
    nb::object m = mem(i);
    py::check_int(PyList_Append(all.ptr(), copy_with(m.ptr(), key, s.ptr()).ptr()));
  }
  python_sort(all.ptr(), key);
  const std::size_t end = orlith::num::first_n(n, top_k);
  return py::own(PyList_GetSlice(all.ptr(), 0, static_cast<Py_ssize_t>(end)));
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
void lowered(PyObject* o, std::string& out) {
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
      return;
    }
    std::string raw;
    raw = py::text(o);
    orlith::text::lower_into(raw, out);
    return;
  }
  nb::object r = py::own(PyObject_CallMethod(o, "lower", nullptr));
  if (!PyUnicode_Check(r.ptr())) py::raise_type("a bytes-like object is required, not 'str'");
  out = py::text(r.ptr());
}

// Each element of `seq` lowered, through add() of the fields.
template <class Add>
void lowered_items(PyObject* seq, Add add) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      nb::object it = nb::borrow(PyList_GET_ITEM(seq, i));
      lowered(it.ptr(), add());
    }
    return;
  }
  nb::object iter = py::own(PyObject_GetIter(seq));
  while (nb::object it = nb::steal(PyIter_Next(iter.ptr()))) lowered(it.ptr(), add());
  py::check_no_error();
}

// The empty tuple (the interpreter's own, kept alive by this reference).
PyObject* empty_tuple() {
  static PyObject* t = PyTuple_New(0);
  return t;
}

// A C API double result: -1.0 with an error set raises.
double checked_double(double d) {
  if (d == -1.0) py::check_no_error();
  return d;
}

// 1 + importance, as `score * (1 + importance)` would use it: the core's
// arithmetic for floats and ints, the interpreter's for any other number.
double importance_factor(PyObject* imp) {
  if (PyFloat_CheckExact(imp)) return orlith::kw::importance_factor(PyFloat_AS_DOUBLE(imp));
  if (PyLong_CheckExact(imp) || PyBool_Check(imp)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(imp, &overflow);
    if (v == -1) py::check_no_error();
    if (overflow == 0) return orlith::kw::importance_factor(static_cast<std::int64_t>(v));
    // Beyond int64: the interpreter's exact sum below (no text round trip,
    // which the int-to-str digit limit could refuse).
  }
  nb::object one = nb::steal(PyLong_FromLong(1));
  nb::object t = py::own(PyNumber_Add(one.ptr(), imp));
  if (PyLong_Check(t.ptr())) return checked_double(PyLong_AsDouble(t.ptr()));
  if (PyFloat_Check(t.ptr())) return PyFloat_AS_DOUBLE(t.ptr());
  nb::object probe = nb::steal(PyFloat_FromDouble(1.0));
  py::own(PyNumber_Multiply(probe.ptr(), t.ptr()));
  return checked_double(PyFloat_AsDouble(t.ptr()));
}

// The interpreter objects' reader of the scoring fields (the rule is the
// core's gather_fields): memory.get(...) with the defaults the rule names.
// Its steps raise what the interpreter would, so each one that returns
// gives true.
class ObjectReader {
 public:
  ObjectReader(MemoryKeys& keys, PyObject* m, PyObject* empty_str, PyObject* half)
      : keys_(keys), m_(m), empty_str_(empty_str), half_(half) {}

  bool content(std::string& out) {
    nb::object text = keys_.get(m_, MemoryKeys::Restatement, Py_None);
    bool has;
    has = py::truth(text.ptr());
    if (!has) text = keys_.get(m_, MemoryKeys::Content, empty_str_);
    lowered(text.ptr(), out);
    return true;
  }
  template <class Add>
  bool keywords(Add add) {
    return items(MemoryKeys::Keywords, add);
  }
  bool topic(std::string& out) {
    nb::object topic = keys_.get(m_, MemoryKeys::Topic, empty_str_);
    lowered(topic.ptr(), out);
    return true;
  }
  template <class Add>
  bool persons(Add add) {
    return items(MemoryKeys::Persons, add);
  }
  bool importance(double& factor) {
    nb::object imp = keys_.get(m_, MemoryKeys::Importance, half_);
    factor = importance_factor(imp.ptr());
    return true;
  }

 private:
  // The default of a missing list: an empty one, made only when the
  // memory's own get() could see it (a plain dict never does, and an empty
  // sequence adds nothing).
  template <class Add>
  bool items(MemoryKeys::Name name, Add add) {
    nb::object empty = PyDict_CheckExact(m_) ? nb::borrow(empty_tuple()) : py::own(PyList_New(0));
    nb::object seq = keys_.get(m_, name, empty.ptr());
    lowered_items(seq.ptr(), add);
    return true;
  }

  MemoryKeys& keys_;
  PyObject* m_;
  PyObject* empty_str_;
  PyObject* half_;
};

void gather(MemoryKeys& keys, PyObject* m, orlith::kw::Fields& f, PyObject* empty_str, PyObject* half) {
  ObjectReader r(keys, m, empty_str, half);
  orlith::kw::gather_fields(r, f);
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
  if (t.unique && guess < fs.keys.size() && same_text(fs.keys[guess].ptr(), id))
    return static_cast<Py_ssize_t>(guess);
  const Py_hash_t h = PyObject_Hash(id);
  if (h == -1) {
    PyErr_Clear();
    return -2;
  }
  return static_cast<Py_ssize_t>(
      t.find(h, [&](std::uint32_t slot) { return same_text(fs.keys[slot].ptr(), id); }));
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

inline bool nonempty_id(PyObject* id) {
  if (PyUnicode_CheckExact(id)) return PyUnicode_GET_LENGTH(id) != 0;
  bool has = false;
  has = py::truth(id);
  return has;
}

}  // namespace

// ------------------------------------------------------------------ semantic

namespace {

// The dot products of the query with the tiled vectors that a search's
// candidates need: every block that holds one is summed once, and the
// blocks of a chunk in memory order (a run of wanted blocks in one call),
// whatever the order of the memories.
class TiledScan {
 public:
  void want(const Chunk* c, std::uint32_t i) { part(c).wanted[i / orlith::vec::kTile] = 1; }
  // Sums the wanted blocks (n: the query's length, every vector's here).
  void run(const double* q, std::size_t n) {
    constexpr std::size_t tile = orlith::vec::kTile;
    for (Part& p : parts_) {
      const std::size_t blocks = p.wanted.size();
      p.dots.resize(blocks * tile);
      const double* tiles = p.chunk->values.data();
      for (std::size_t b = 0; b < blocks;) {
        if (!p.wanted[b]) {
          ++b;
          continue;
        }
        std::size_t e = b;
        while (e < blocks && p.wanted[e]) ++e;
        orlith::vec::tiled_dots(q, n, tiles + b * tile * n, e - b, p.dots.data() + b * tile);
        b = e;
      }
    }
  }
  // The query's dot product with vector i of c (wanted, after run()).
  double dot(const Chunk* c, std::uint32_t i) { return part(c).dots[i]; }

 private:
  struct Part {
    const Chunk* chunk;
    std::vector<unsigned char> wanted;  // per block
    std::vector<double> dots;
  };
  Part& part(const Chunk* c) {
    if (last_ < parts_.size() && parts_[last_].chunk == c) return parts_[last_];
    auto it = index_.find(c);
    if (it == index_.end()) {
      it = index_.emplace(c, parts_.size()).first;
      parts_.push_back(Part{c, std::vector<unsigned char>(c->tiled / orlith::vec::kTile, 0), {}});
    }
    last_ = it->second;
    return parts_[last_];
  }
  std::vector<Part> parts_;
  std::unordered_map<const Chunk*, std::size_t> index_;
  std::size_t last_ = static_cast<std::size_t>(-1);
};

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

  // The query's vector from the client. False (the failure written out)
  // when embedding raised an Exception: the search gives [].
  bool embed_query(PyObject* query) {
    return reported("Failed to embed query", [&] {
      client_ = py::getattr(self_, "embedding_client");
      qvec_ = embed_with(client_.ptr(), query);
    });
  }

  // The stored vectors, the vector maker, and whether the C++ scan applies.
  void open_vectors() {
    own_cv_ = native_create_vector();
    if (own_cv_ && native_method(self_, "_load_vectors") && native_method(self_, "_to_list"))
      fs_ = current_state(self_, agent_id_);
    if (!fs_) load_any(self_, v_, agent_id_, wm_);
    if (!fs_ && own_cv_ && native_method(self_, "_load_vectors") && native_method(self_, "_to_list")) {
      // The file just read is cached now: its state answers through the key
      // table, and the loaded map (a second list of every entry) goes.
      fs_ = cached_state(self_, agent_id_);
      if (fs_) wm_ = WorkMap{};
    }
    large_ = (fs_ ? fs_->keys.size() : wm_.items.size()) >= kLargeState;
    cv_ = own_cv_ ? nb::borrow(state().create_vector) : module_global("create_vector");
    fast_ =
        native_client(client_.ptr()) && (float_buffer(qvec_.ptr(), q_) || exact_float_list(qvec_.ptr(), q_));
    qnorm_ = fast_ ? orlith::vec::norm(q_.data(), q_.size()) : 0.0;
    thr_ = nb::steal(PyFloat_FromDouble(threshold_));
    empty_ = nb::steal(PyUnicode_FromString(""));
    py::check(thr_ && empty_);
    ktab_ = fs_ ? key_table(*fs_) : nullptr;
    // Vectors this call adds (appended to the state in place) are not
    // among the ones it started with.
    limit_ = fs_ ? fs_->keys.size() : 0;
  }

  // Each memory with a non-empty id and a vector becomes a candidate.
  void collect(PyObject* memories) {
    cands_.reserve(static_cast<std::size_t>(PyList_GET_SIZE(memories)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memories); ++i) {
      prefetch_ahead(memories, i);
      Cand c;
      c.mem = nb::borrow(PyList_GET_ITEM(memories, i));
      consider(std::move(c), nullptr);
    }
  }
  // The same over memories held by their owner: a memory whose id is a text
  // needs no map unless its vector is made now or it is returned.
  void collect(const MemorySource& src) {
    src_ = &src;
    const std::size_t n = src.size();
    cands_.reserve(n);
    std::string_view text;
    for (std::size_t i = 0; i < n; ++i) {
      Cand c;
      c.src_index = i;
      nb::object eid;
      if (src.id_text(i, text)) {
        if (text.empty()) continue;
        eid = py::str(text);
      } else {
        materialize(c);
      }
      consider(std::move(c), eid.ptr());
    }
  }

  // The similarities of the candidates that C++ compares: the tiled
  // vectors block by block, each block that holds a candidate once and in
  // memory order, the others sixteen at a time where they lie.
  void score() {
    std::vector<const double*> rows;
    std::vector<double> norms;
    std::vector<std::size_t> where;
    TiledScan scan;
    for (std::size_t k = 0; k < cands_.size(); ++k) {
      const Cand& c = cands_[k];
      if (!c.chunk) continue;
      if (c.chunk->is_tiled(c.idx)) {
        scan.want(c.chunk, c.idx);
      } else {
        rows.push_back(c.chunk->values.data() + c.chunk->offset[c.idx]);
        norms.push_back(c.chunk->norm[c.idx]);
        where.push_back(k);
      }
    }
    std::vector<double> sims(rows.size());
    {
      orlith::py::GilRelease nogil;
      scan.run(q_.data(), q_.size());
      if (!rows.empty())
        cosine_rows(q_.data(), q_.size(), qnorm_, rows.data(), norms.data(), rows.size(), sims.data());
    }
    for (std::size_t j = 0; j < where.size(); ++j) cands_[where[j]].score = sims[j];
    for (Cand& c : cands_) {
      if (!c.chunk || !c.chunk->is_tiled(c.idx)) continue;
      const double p = qnorm_ * c.chunk->norm[c.idx];
      c.score = p == 0.0 ? 0.0 : scan.dot(c.chunk, c.idx) / p;
    }
  }

  // The vectors of the memories that collect() queued, made and stored
  // together; then each memory is compared in its place. A memory whose
  // vector could not be made stays out.
  void make_missing() {
    std::vector<NewVector> made;
    made.swap(missing_);
    add_vectors_for_search(self_, v_, agent_id_, made);
    for (std::size_t k = 0; k < made.size(); ++k) {
      Cand& c = cands_[missing_at_[k]];
      const NewVector& nv = made[k];
      bool has = nv.slot.has_data() && nv.slot.length() != 0;
      if (!nv.slot.has_data()) has = py::truth(nv.list.ptr());
      if (!has) continue;
      Vec vec;
      if (own_cv_ && nv.slot.has_data()) {
        keep_.push_back(nv.slot.chunk);
        vec.take(nv.slot);
      } else {
        make_vector(nv.slot.has_data() ? float_list(nv.slot) : nv.list, vec);
      }
      c.waiting = !compare(c, vec);
    }
  }

  // collect(), then make_missing(). When collect() stops at an Exception,
  // the memories queued before it still get their vectors stored, as they
  // had by then one at a time; the error stays the one raised.
  template <class Memories>
  void collect_and_make(const Memories& memories) {
    try {
      collect(memories);
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_Exception) && !missing_.empty()) {
        try {
          add_vectors_for_search(self_, v_, agent_id_, missing_);
        } catch (nb::python_error&) {
          // The search's own error is the one the caller sees.
        }
        missing_.clear();
      }
      throw;
    }
    make_missing();
  }

  nb::object ranked(std::int64_t top_k) {
    std::vector<Cand*> kept;
    std::vector<double> scores;
    kept.reserve(cands_.size());
    scores.reserve(cands_.size());
    for (Cand& c : cands_) {
      if (c.waiting || (c.chunk && !(c.score >= threshold_))) continue;
      kept.push_back(&c);
      scores.push_back(c.score);
    }
    return ranked_results(
        kept.size(),
        [&](std::size_t i) {
          materialize(*kept[i]);
          return kept[i]->mem;
        },
        scores, top_k, "semantic_score");
  }

 private:
  struct Cand {
    nb::object mem;  // null until needed for a memory of src_
    std::size_t src_index = 0;
    double score = 0.0;
    // Deferred: the similarity with this vector is computed in one pass by
    // score().
    const Chunk* chunk = nullptr;
    std::uint32_t idx = 0;
    Py_ssize_t state_slot = -1;  // the row is this slot of the cached state
    bool waiting = false;        // its vector is still to be made (out when none is)
  };
  // A memory's vector: floats in C++ (row), or a vector object (obj).
  struct Vec {
    const Chunk* chunk = nullptr;
    std::uint32_t idx = 0;
    nb::object obj;
    void take(const Slot& s) {
      chunk = s.chunk.get();
      idx = s.idx;
    }
    std::size_t len() const noexcept { return chunk->length[idx]; }
  };

  // The memory's map (made from the source on first need).
  void materialize(Cand& c) {
    if (!c.mem) c.mem = src_->object(c.src_index);
  }

  // A memory with its id (`eid`, or read from its map when null): kept as
  // a candidate when it has a non-empty id and a vector.
  void consider(Cand c, PyObject* eid) {
    nb::object id;
    if (!eid) {
      id = mkeys_.get(c.mem.ptr(), MemoryKeys::Id, Py_None);
      if (!nonempty_id(id.ptr())) return;
      eid = id.ptr();
    }
    Vec vec;
    if (!stored_vector(eid, c, vec)) return queue_missing(std::move(c), eid);
    if (compare(c, vec)) cands_.push_back(std::move(c));
  }

  // create_vector(list) for a stored list.
  void make_vector(const nb::object& stored, Vec& vec) {
    py::check(stored);
    vec.obj = py::own(PyObject_CallFunctionObjArgs(cv_.ptr(), stored.ptr(), nullptr));
  }

  // The vector stored for `eid`; false when there is none.
  bool stored_vector(PyObject* eid, Cand& c, Vec& vec) {
    if (fs_) {
      Py_ssize_t k = table_find(*fs_, *ktab_, eid, next_slot_);
      if (k == -2) k = state_find(*fs_, eid);
      if (k < 0 || static_cast<std::size_t>(k) >= limit_) return false;
      const Slot& s = fs_->snap->slots[static_cast<std::size_t>(k)];
      if (!s.has_data()) {
        make_vector(to_list(fs_->objs[k].ptr()), vec);
        return true;
      }
      vec.take(s);
      c.state_slot = k;
      next_slot_ = static_cast<std::size_t>(k) + 1;
      return true;
    }
    const Py_ssize_t pos = work_find(wm_, eid);
    if (pos < 0) return false;
    const Item& it = wm_.items[static_cast<std::size_t>(pos)];
    if (own_cv_ && it.slot.has_data()) {
      vec.take(it.slot);
      return true;
    }
    make_vector(item_value(it), vec);
    return true;
  }

  // A memory without a stored vector: when auto_embed is on and it has a
  // text, it waits in its place for the vectors that make_missing() makes.
  void queue_missing(Cand c, PyObject* eid) {
    bool has;
    has = py::truth(py::getattr(self_, "auto_embed").ptr());
    if (!has) return;
    materialize(c);
    nb::object text = py::item(c.mem.ptr(), "lossless_restatement", Py_None);
    has = py::truth(text.ptr());
    if (!has) {
      text = py::item(c.mem.ptr(), "content", empty_.ptr());
      has = py::truth(text.ptr());
    }
    if (!has) return;
    // add_vector's own argument checks, at this memory.
    if (orlith::py::native(self_, state().vault_type, {"add_vector"})) {
      py::kind_arg(eid, orlith::py::Kind::Str, "add_vector", "entry_id");
      py::kind_arg(text.ptr(), orlith::py::Kind::Str, "add_vector", "text");
    }
    c.waiting = true;
    missing_.push_back(NewVector{nb::borrow(eid), std::move(text), nb::object(), Slot{}});
    missing_at_.push_back(cands_.size());
    cands_.push_back(std::move(c));
  }

  // The candidate's vector against the query: deferred to score() when C++
  // compares it, compared by the client's cosine_similarity now otherwise.
  // True when it is kept (it reaches the threshold).
  bool compare(Cand& c, Vec& vec) {
    if (fast_) {
      if (!vec.chunk && vec.obj && Py_TYPE(vec.obj.ptr()) == state().vector_type &&
          float_buffer(vec.obj.ptr(), tmp_)) {
        keep_.push_back(vectors::make_chunk(tmp_.data(), tmp_.size()));
        vec.take(Slot{keep_.back(), 0});
      }
      if (vec.chunk && vec.len() == q_.size()) {
        c.chunk = vec.chunk;
        c.idx = vec.idx;
        return true;
      }
    }
    if (!vec.obj) {
      // The client gets the vector object the cache stands for.
      nb::object lst = float_list(*vec.chunk, vec.idx);
      vec.obj = py::own(PyObject_CallFunctionObjArgs(cv_.ptr(), lst.ptr(), nullptr));
    }
    return python_cosine(c, vec.obj.ptr());
  }

  // client.cosine_similarity(query, vec) >= threshold (the score set when
  // it is).
  bool python_cosine(Cand& c, PyObject* vec) {
    if (!cos_fn_) cos_fn_ = py::getattr(client_.ptr(), "cosine_similarity");
    nb::object sim = py::own(PyObject_CallFunctionObjArgs(cos_fn_.ptr(), qvec_.ptr(), vec, nullptr));
    if (!py::check_int(PyObject_RichCompareBool(sim.ptr(), thr_.ptr(), Py_GE))) return false;
    nb::object f = py::own(PyNumber_Float(sim.ptr()));
    c.score = PyFloat_AS_DOUBLE(f.ptr());
    return true;
  }

  PyObject* self_;
  Vault* v_;
  PyObject* agent_id_;
  double threshold_;
  nb::object client_, qvec_, cv_, cos_fn_, thr_, empty_;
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
nb::object run_semantic(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                        const Memories& memories, std::int64_t top_k, double threshold) {
  bool large = false;
  // The search's workspace over a large state (a few tens of bytes a
  // memory), and a read's scratch, are free once the search has gone (also
  // when it raised): their pages go back.
  struct ReleaseHeap {
    const bool& large;
    ~ReleaseHeap() {
      if (large) vectors::release_free_heap();
    }
  } release{large};
  SemanticSearch search(self, v, agent_id, threshold);
  if (!search.embed_query(query)) return py::own(PyList_New(0));
  search.open_vectors();
  large = search.large();
  search.collect_and_make(memories);
  search.score();
  return search.ranked(top_k);
}

}  // namespace

nb::object semantic_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, PyObject* memories,
                           PyObject* top_k_obj, PyObject* threshold_obj) {
  const char* fn = "semantic_search";
  py::kind_arg(agent_id, Kind::Str, fn, "agent_id");
  py::kind_arg(query, Kind::Str, fn, "query");
  py::kind_arg(memories, Kind::List, fn, "memories");
  const std::int64_t top_k = py::int_arg(top_k_obj, fn, "top_k");
  const double threshold = py::float_arg(threshold_obj, fn, "threshold");
  if (PyList_GET_SIZE(memories) == 0) return py::own(PyList_New(0));
  return run_semantic(self, v, agent_id, query, memories, top_k, threshold);
}

nb::object semantic_search_source(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                                  const MemorySource& memories, PyObject* top_k_obj) {
  const char* fn = "semantic_search";
  py::kind_arg(agent_id, Kind::Str, fn, "agent_id");
  py::kind_arg(query, Kind::Str, fn, "query");
  const std::int64_t top_k = py::int_arg(top_k_obj, fn, "top_k");
  if (memories.size() == 0) return py::own(PyList_New(0));
  return run_semantic(self, v, agent_id, query, memories, top_k, 0.0);
}

// ------------------------------------------------------------------- keyword

namespace {

// The keyword search over the memories 0 .. count() - 1 (count() is asked
// again at each step, as a loop over a list does): `texts(i, scratch)` gives
// the memory's texts, `mem(i)` the memory for a result.
template <class Count, class Texts, class Mem>
nb::object keyword_ranked(PyObject* query, Count count, Texts texts, Mem mem, PyObject* top_k_obj) {
  const std::int64_t top_k = py::int_arg(top_k_obj, "keyword_search", "top_k");
  std::string qtext;
  qtext = py::text(query);
  orlith::kw::Query q = orlith::kw::prepare_query(qtext, orlith::kw::index_stopwords());
  if (q.empty()) return py::own(PyList_New(0));

  orlith::kw::Fields scratch;
  std::vector<std::size_t> kept;
  std::vector<double> scores;
  for (std::size_t i = 0; i < count(); ++i) {
    const orlith::kw::Fields& f = texts(i, scratch);
    orlith::kw::Score s = orlith::kw::score(q, f);
    if (!s.kept) continue;
    kept.push_back(i);
    scores.push_back(orlith::num::round3(s.score));
  }
  return ranked_results(
      kept.size(), [&](std::size_t k) { return mem(kept[k]); }, scores, top_k, "keyword_score");
}

// The two values a memory's texts default to ("" and 0.5).
struct TextDefaults {
  nb::object empty_str = py::own(PyUnicode_FromString(""));
  nb::object half = py::own(PyFloat_FromDouble(0.5));
};

}  // namespace

nb::object keyword_search(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k_obj) {
  (void)self;
  const char* fn = "keyword_search";
  py::kind_arg(query, Kind::Str, fn, "query");
  py::kind_arg(memories, Kind::List, fn, "memories");
  const TextDefaults d;
  MemoryKeys mkeys;
  // The list may change while a host's method runs: the memories scored are
  // held here.
  std::vector<nb::object> mems;
  return keyword_ranked(
      query, [&] { return static_cast<std::size_t>(PyList_GET_SIZE(memories)); },
      [&](std::size_t i, orlith::kw::Fields& f) -> const orlith::kw::Fields& {
        prefetch_ahead(memories, static_cast<Py_ssize_t>(i));
        nb::object m = nb::borrow(PyList_GET_ITEM(memories, static_cast<Py_ssize_t>(i)));
        gather(mkeys, m.ptr(), f, d.empty_str.ptr(), d.half.ptr());
        if (mems.size() <= i) mems.resize(i + 1);
        mems[i] = std::move(m);
        return f;
      },
      [&](std::size_t i) { return mems[i]; }, top_k_obj);
}

nb::object keyword_search_source(PyObject* query, const MemorySource& src, PyObject* top_k_obj) {
  py::kind_arg(query, Kind::Str, "keyword_search", "query");
  const TextDefaults d;
  MemoryKeys mkeys;
  std::vector<nb::object> made(src.size());
  auto object = [&](std::size_t i) {
    if (!made[i]) made[i] = src.object(i);
    return made[i];
  };
  return keyword_ranked(
      query, [&] { return src.size(); },
      [&](std::size_t i, orlith::kw::Fields& f) -> const orlith::kw::Fields& {
        if (const orlith::kw::Fields* own = src.fields(i)) return *own;
        nb::object m = object(i);
        gather(mkeys, m.ptr(), f, d.empty_str.ptr(), d.half.ptr());
        return f;
      },
      object, top_k_obj);
}

// -------------------------------------------------------------------- hybrid

namespace {

// Python's max() over r[key] for the results; null when empty.
nb::object max_score(const std::vector<nb::object>& scores) {
  nb::object out;
  for (const nb::object& s : scores)
    if (!out || py::check_int(PyObject_RichCompareBool(s.ptr(), out.ptr(), Py_GT))) out = s;
  return out;
}

nb::object round3_obj(PyObject* x) {
  if (PyFloat_Check(x)) return py::own(PyFloat_FromDouble(orlith::num::round3(PyFloat_AS_DOUBLE(x))));
  nb::object builtins = py::own(PyImport_ImportModule("builtins"));
  return py::own(PyObject_CallMethod(builtins.ptr(), "round", "Oi", x, 3));
}

// Calls a search method by name with keyword arguments.
nb::object call_by_name(PyObject* self, const char* name, PyObject* kwargs) {
  nb::object meth = py::own(PyObject_GetAttrString(self, name));
  nb::object args = py::own(PyTuple_New(0));
  return py::own(PyObject_Call(meth.ptr(), args.ptr(), kwargs));
}

// The results of a pass as a list of maps, with their score values.
void pass_items(PyObject* results, const char* key, std::vector<nb::object>& items,
                std::vector<nb::object>& scores) {
  nb::object iter = py::own(PyObject_GetIter(results));
  nb::object k = py::own(PyUnicode_FromString(key));
  while (nb::object r = nb::steal(PyIter_Next(iter.ptr()))) {
    nb::object s = py::own(PyObject_GetItem(r.ptr(), k.ptr()));
    items.push_back(r);
    scores.push_back(s);
  }
  py::check_no_error();
}

}  // namespace

namespace {

// The memories of a hybrid search: a list, or memories held by their owner
// whose list is made only when a host's method must get one.
struct Memories {
  PyObject* list = nullptr;
  const MemorySource* src = nullptr;
  nb::object made;
  std::size_t size() const { return src ? src->size() : static_cast<std::size_t>(PyList_GET_SIZE(list)); }
  PyObject* as_list() {
    if (list) return list;
    if (!made) made = source_list(*src);
    return made.ptr();
  }
};

nb::object hybrid_core(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, Memories& memories,
                       PyObject* top_k_obj, PyObject* semantic_weight, PyObject* keyword_weight,
                       PyObject* threshold_obj) {
  const char* fn = "hybrid_search";
  py::kind_arg(agent_id, Kind::Str, fn, "agent_id");
  py::kind_arg(query, Kind::Str, fn, "query");
  if (memories.list) py::kind_arg(memories.list, Kind::List, fn, "memories");
  const std::int64_t top_k = py::int_arg(top_k_obj, fn, "top_k");
  const double sw = py::float_arg(semantic_weight, fn, "semantic_weight");
  const double kw = py::float_arg(keyword_weight, fn, "keyword_weight");
  const double threshold = py::float_arg(threshold_obj, fn, "threshold");
  const std::size_t n = memories.size();
  if (n == 0) return py::own(PyList_New(0));
  const std::int64_t depth =
      std::min<std::int64_t>(orlith::num::sat_mul(3, top_k), static_cast<std::int64_t>(n));
  nb::object depth_obj = nb::steal(PyLong_FromLongLong(depth));
  nb::object zero = nb::steal(PyFloat_FromDouble(0.0));
  py::check(depth_obj && zero);

  nb::object sem;
  if (native_method(self, "semantic_search")) {
    sem = memories.src
              ? semantic_search_source(self, v, agent_id, query, *memories.src, depth_obj.ptr())
              : semantic_search(self, v, agent_id, query, memories.list, depth_obj.ptr(), zero.ptr());
  } else {
    PyObject* list = memories.as_list();
    nb::object kwargs =
        py::own(Py_BuildValue("{s:O,s:O,s:O,s:O,s:O}", "agent_id", agent_id, "query", query, "memories", list,
                              "top_k", depth_obj.ptr(), "threshold", zero.ptr()));
    sem = call_by_name(self, "semantic_search", kwargs.ptr());
  }
  nb::object kwr;
  if (native_method(self, "keyword_search")) {
    kwr = memories.src ? keyword_search_source(query, *memories.src, depth_obj.ptr())
                       : keyword_search(self, query, memories.list, depth_obj.ptr());
  } else {
    PyObject* list = memories.as_list();
    nb::object kwargs =
        py::own(Py_BuildValue("{s:O,s:O,s:O}", "query", query, "memories", list, "top_k", depth_obj.ptr()));
    kwr = call_by_name(self, "keyword_search", kwargs.ptr());
  }

  struct Rec {
    nb::object entry;
    nb::object sem;
    nb::object kw;
  };
  std::vector<Rec> recs;
  nb::object index = nb::steal(PyDict_New());
  nb::object one = nb::steal(PyFloat_FromDouble(1.0));
  py::check(index && one);

  auto run_pass = [&](PyObject* results, const char* key, bool semantic) {
    std::vector<nb::object> items, scores;
    pass_items(results, key, items, scores);
    nb::object mx = max_score(scores);
    if (!mx || !py::truth(mx.ptr())) mx = one;
    for (std::size_t i = 0; i < items.size(); ++i) {
      nb::object id = py::item(items[i].ptr(), "id", Py_None);
      bool has;
      has = py::truth(id.ptr());
      if (!has) continue;
      nb::object norm = py::own(PyNumber_TrueDivide(scores[i].ptr(), mx.ptr()));
      PyObject* hit = py::found(PyDict_GetItemWithError(index.ptr(), id.ptr()));
      if (hit) {
        Rec& r = recs[static_cast<std::size_t>(PyLong_AsSsize_t(hit))];
        if (semantic)
          r = Rec{items[i], norm, zero};
        else
          r.kw = norm;
        continue;
      }
      nb::object pos = py::own(PyLong_FromSize_t(recs.size()));
      py::check_int(PyDict_SetItem(index.ptr(), id.ptr(), pos.ptr()));
      recs.push_back(semantic ? Rec{items[i], norm, zero} : Rec{items[i], zero, norm});
    }
  };
  run_pass(sem.ptr(), "semantic_score", true);
  run_pass(kwr.ptr(), "keyword_score", false);

  nb::object swo = nb::steal(PyFloat_FromDouble(sw));
  nb::object kwo = nb::steal(PyFloat_FromDouble(kw));
  nb::object thr = nb::steal(PyFloat_FromDouble(threshold));
  py::check(swo && kwo && thr);
  std::vector<nb::object> results;
  std::vector<double> keys;
  for (const Rec& r : recs) {
    nb::object a = py::own(PyNumber_Multiply(swo.ptr(), r.sem.ptr()));
    nb::object b = py::own(PyNumber_Multiply(kwo.ptr(), r.kw.ptr()));
    nb::object h = py::own(PyNumber_Add(a.ptr(), b.ptr()));
    if (!py::check_int(PyObject_RichCompareBool(h.ptr(), thr.ptr(), Py_GE))) continue;
    nb::object hr = round3_obj(h.ptr());
    nb::object sr = round3_obj(r.sem.ptr());
    nb::object kr = round3_obj(r.kw.ptr());
    nb::object out = copy_with(r.entry.ptr(), "hybrid_score", hr.ptr());
    py::check_int(PyDict_SetItemString(out.ptr(), "semantic_score", sr.ptr()));
    py::check_int(PyDict_SetItemString(out.ptr(), "keyword_score", kr.ptr()));
    const double key = PyFloat_AsDouble(hr.ptr());
    if (key == -1.0) py::check_no_error();
    results.push_back(std::move(out));
    keys.push_back(key);
  }
  const std::size_t end = orlith::num::first_n(results.size(), top_k);
  if (vectors::has_nan(keys)) {
    nb::object all = py::own(PyList_New(0));
    for (const nb::object& r : results) py::check_int(PyList_Append(all.ptr(), r.ptr()));
    python_sort(all.ptr(), "hybrid_score");
    return py::own(PyList_GetSlice(all.ptr(), 0, static_cast<Py_ssize_t>(end)));
  }
  std::vector<std::size_t> order = vectors::first_ranked(keys, end);
  nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(end)));
  for (std::size_t k = 0; k < end; ++k)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), results[order[k]].inc_ref().ptr());
  return out;
}

}  // namespace

nb::object hybrid_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query, PyObject* memories,
                         PyObject* top_k_obj, PyObject* semantic_weight, PyObject* keyword_weight,
                         PyObject* threshold_obj) {
  Memories m;
  m.list = memories;
  return hybrid_core(self, v, agent_id, query, m, top_k_obj, semantic_weight, keyword_weight, threshold_obj);
}

nb::object hybrid_search_source(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                                const MemorySource& memories, PyObject* top_k, PyObject* semantic_weight,
                                PyObject* keyword_weight) {
  Memories m;
  m.src = &memories;
  nb::object zero = py::own(PyFloat_FromDouble(0.0));
  return hybrid_core(self, v, agent_id, query, m, top_k, semantic_weight, keyword_weight, zero.ptr());
}

}  // namespace orlith::embedvault
