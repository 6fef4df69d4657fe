// Semantic, keyword and hybrid search over a list of memory entries that the
// caller supplies.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"
#include "orlith/core/vector_store.hpp"
#include "orlith/core/vectors.hpp"
#include "orlith/glue/args.hpp"
#include "ops.hpp"
#include "vault.hpp"

namespace embedvault {

using orlith::py::Kind;

namespace {

// Python truth test: if __bool__ or __len__ raises, it returns false with the error pending and
// leaves out unchanged.
bool truthy(PyObject* o, bool& out) {
  int t = PyObject_IsTrue(o);
  if (t < 0) return false;
  out = t != 0;
  return true;
}

// The interned str of a key literal (made once; needs the interpreter lock).
PyObject* key_of(const char* s) {
  // Cached by the literal's address, not its text, and never released, so each distinct literal
  // costs one interned str for the life of the process. A failed intern is not cached and is
  // retried on the next call.
  static std::unordered_map<const char*, PyObject*> made;
  auto it = made.find(s);
  if (it != made.end()) return it->second;
  PyObject* o = PyUnicode_InternFromString(s);
  if (o) made.emplace(s, o);
  return o;
}

// memory.get(key, default): a dict directly, anything else through its get().
Ref mget(PyObject* m, const char* key, PyObject* dflt) {
  PyObject* k = key_of(key);
  if (!k) return Ref();
  // Only an exact dict is read directly; dict subclasses and other mappings go through their own
  // get(), so an overridden get() is honoured. A lookup error propagates, while a missing key
  // gives the default.
  if (PyDict_CheckExact(m)) {
    PyObject* hit = PyDict_GetItemWithError(m, k);
    if (!hit && PyErr_Occurred()) return Ref();
    return Ref::borrow(hit ? hit : dflt);
  }
  Ref get = Ref::steal(PyObject_GetAttrString(m, "get"));
  if (!get) return get;
  return Ref::steal(PyObject_CallFunctionObjArgs(get.get(), k, dflt, nullptr));
}

// A shallow copy of a result map with `key` set (in place when present).
Ref copy_with(PyObject* m, const char* key, PyObject* value) {
  Ref out;
  // Both branches give a new plain dict: dicts, subclasses included, are copied, and any other
  // mapping is merged in through its keys and __getitem__. The key is set on the copy, so the
  // caller's memory is not modified here.
  if (PyDict_Check(m)) {
    out = Ref::steal(PyDict_Copy(m));
  } else {
    out = Ref::steal(PyDict_New());
    if (out && PyDict_Merge(out.get(), m, 1) != 0) return Ref();
  }
  if (!out || PyDict_SetItemString(out.get(), key, value) != 0) return Ref();
  return out;
}

// The positions of the first `end` entries of the stable descending order of
// `keys` (NaN-free).
std::vector<std::size_t> first_ranked(const std::vector<double>& keys, std::size_t end) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal keys keep their earlier order: with the position as a second key,
  // any sort gives the stable order.
  auto before = [&](std::size_t a, std::size_t b) {
    return keys[a] > keys[b] || (keys[a] == keys[b] && a < b);
  };
  // partial_sort pays off only for a short prefix; for example, 100 keys with end 5 use it, while
  // end 30 sorts everything.
  if (end < order.size() / 4) {
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(end), order.end(), before);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  order.resize(end);
  return order;
}

bool has_nan(const std::vector<double>& keys) {
  for (double k : keys)
    if (std::isnan(k)) return true;
  return false;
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
// that are returned.
PyObject* ranked_results(const std::vector<Ref>& mems, const std::vector<double>& scores,
                         std::int64_t top_k, const char* key) {
  // Two routes. Without NaN, only the first end copies are built. With NaN, every memory is
  // copied, sorted by Python and sliced. In both routes, end is first_n of the entry count and
  // top_k.
  const std::size_t n = mems.size();
  if (!has_nan(scores)) {
    const std::size_t end = orlith::num::first_n(n, top_k);
    std::vector<std::size_t> order = first_ranked(scores, end);
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(end)));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < end; ++k) {
      const std::size_t i = order[k];
      Ref s = Ref::steal(PyFloat_FromDouble(scores[i]));
      if (!s) return nullptr;
      Ref r = copy_with(mems[i].get(), key, s.get());
      if (!r) return nullptr;
      // PyList_SET_ITEM takes over the reference that release() gives up; on an early return the
      // partly filled list is freed and its still-empty slots are skipped.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), r.release());
    }
    return out.release();
  }
  Ref all = Ref::steal(PyList_New(0));
  if (!all) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Ref s = Ref::steal(PyFloat_FromDouble(scores[i]));
    if (!s) return nullptr;
    Ref r = copy_with(mems[i].get(), key, s.get());
    if (!r || PyList_Append(all.get(), r.get()) != 0) return nullptr;
  }
  if (!python_sort(all.get(), key)) return nullptr;
  const std::size_t end = orlith::num::first_n(n, top_k);
  // A new list of the first end results; a slice bound past the list's length just yields all of
  // them.
  return PyList_GetSlice(all.get(), 0, static_cast<Py_ssize_t>(end));
}

// Cosine of the query against many rows (pure C++, on the caller's thread).
void cosine_rows(const double* q, std::size_t n, double qn, const double* const* rows,
                 const double* norms, std::size_t count, double* out) {
  orlith::vstore::cosine_many(q, n, qn, rows, norms, count, out);
}

// Only an exact RemoteEmbeddingClient without an instance-level cosine_similarity counts. A
// subclass, or an instance with its own cosine_similarity, makes semantic_search call that method,
// so the override decides every score.
bool native_client(PyObject* client) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(client)) != g.client_type) return false;
  PyObject** dp = _PyObject_GetDictPtr(client);
  if (dp && *dp && PyDict_GetItemString(*dp, "cosine_similarity")) return false;
  return true;
}

// Accepts only an exact list whose items are all exact floats; on false, out may already be
// resized and partly filled and must not be used.
bool exact_floats(PyObject* o, std::vector<double>& out) {
  if (!PyList_CheckExact(o)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(o);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PyList_GET_ITEM(o, i);
    if (!PyFloat_CheckExact(it)) return false;
    out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(it);
  }
  return true;
}

// The lower-cased text of a value the way value.lower() would give it.
bool lowered(PyObject* o, std::string& out) {
  out.clear();
  // A str is lower-cased natively from its WTF-8 bytes. Any other value uses its own lower(),
  // whose result must be a str; otherwise the TypeError raised carries Python's message for
  // testing a str inside bytes.
  if (PyUnicode_Check(o)) {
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
      // Holding a reference keeps the item alive even if its lower() changes the list.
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

// 1 + importance, as `score * (1 + importance)` would use it.
bool importance_factor(PyObject* imp, double& out) {
  if (PyFloat_Check(imp)) {
    out = 1.0 + PyFloat_AS_DOUBLE(imp);
    return true;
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
  // For a sum that is neither int nor float, multiplying by 1.0 first makes it raise the same
  // error that a float score times it would; the value itself then comes from PyFloat_AsDouble.
  Ref probe = Ref::steal(PyFloat_FromDouble(1.0));
  Ref prod = Ref::steal(PyNumber_Multiply(probe.get(), t.get()));
  if (!prod) return false;
  out = PyFloat_AsDouble(t.get());
  return !(out == -1.0 && PyErr_Occurred());
}

bool gather(PyObject* m, orlith::kw::Fields& f, PyObject* empty_str, PyObject* empty_list,
            PyObject* half) {
  // f is cleared first, so one Fields object can be reused across memories. The text is
  // lossless_restatement when truthy, otherwise content; keywords and persons fall back to
  // empty_list, topic to empty_str and importance to half, and every text field is lower-cased
  // before scoring.
  f.clear();
  Ref text = mget(m, "lossless_restatement", Py_None);
  if (!text) return false;
  bool has;
  if (!truthy(text.get(), has)) return false;
  if (!has) {
    text = mget(m, "content", empty_str);
    if (!text) return false;
  }
  if (!lowered(text.get(), f.content)) return false;
  Ref kws = mget(m, "keywords", empty_list);
  if (!kws || !lowered_items(kws.get(), [&]() -> std::string& { return f.add_keyword(); })) return false;
  Ref topic = mget(m, "topic", empty_str);
  if (!topic || !lowered(topic.get(), f.topic)) return false;
  Ref persons = mget(m, "persons", empty_list);
  if (!persons || !lowered_items(persons.get(), [&]() -> std::string& { return f.add_person(); }))
    return false;
  Ref imp = mget(m, "importance", half);
  if (!imp) return false;
  return importance_factor(imp.get(), f.importance_factor);
}

}  // namespace

// ------------------------------------------------------------------ semantic

PyObject* semantic_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                          PyObject* memories, PyObject* top_k_obj, PyObject* threshold_obj) {
  const char* fn = "semantic_search";
  std::int64_t top_k = 0;
  double threshold = 0.0;
  // All arguments are validated before anything else, so a bad top_k or threshold raises even for
  // an empty memories list.
  if (!orlith::py::check_arg(agent_id, Kind::Str, fn, "agent_id") ||
      !orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      !orlith::py::check_arg(memories, Kind::List, fn, "memories") ||
      !orlith::py::arg_int(top_k_obj, fn, "top_k", top_k) ||
      !orlith::py::arg_float(threshold_obj, fn, "threshold", threshold))
    return nullptr;
  // An empty list returns before the query is embedded, so the client is not called.
  if (PyList_GET_SIZE(memories) == 0) return PyList_New(0);

  Ref client = get_attr(self, "embedding_client");
  Ref qvec;
  if (client) qvec = Ref::steal(PyObject_CallMethod(client.get(), "embed", "O", query));
  // A missing embedding_client or a failed embed() is reported through say() and yields an empty
  // result, but only when catchable() accepts the pending error; other errors propagate.
  if (!qvec) {
    if (!catchable()) return nullptr;
    std::string e = take_error_text();
    if (!say("Failed to embed query: " + e)) return nullptr;
    return PyList_New(0);
  }

  // The cached FileState is read in place only when create_vector, _load_vectors and _to_list are
  // all the built-in ones; if any of them is replaced, the vectors come through load_any into a
  // work map, so the replacement runs.
  const bool own_cv = native_create_vector();
  // vectors_data: the cached state itself when it is ours (nothing copied),
  // otherwise the loaded map.
  FileRef fs;
  if (own_cv && native_method(self, "_load_vectors") && native_method(self, "_to_list") &&
      !cached_state(self, agent_id, fs))
    return nullptr;
  WorkMap wm;
  if (!fs && !load_any(self, v, agent_id, wm)) return nullptr;

  Ref cv = own_cv ? Ref::borrow(g.create_vector) : module_global("create_vector");
  if (!cv) return nullptr;
  std::vector<double> q;
  // fast means scores can be computed in C++: the client is the native one, and the query's floats
  // could be read, either from a float buffer or from an exact list of exact floats. The query
  // norm is computed once for all rows.
  const bool fast = native_client(client.get()) &&
                    (float_buffer(qvec.get(), q) || exact_floats(qvec.get(), q));
  const double qnorm = fast ? orlith::vec::norm(q.data(), q.size()) : 0.0;
  Ref cos_fn;
  Ref thr = Ref::steal(PyFloat_FromDouble(threshold));
  if (!thr) return nullptr;

  // A candidate with row set gets its score later from the batched cosine and is filtered
  // afterwards; one without row was already scored and threshold-checked through the client's
  // cosine_similarity.
  struct Cand {
    Ref mem;
    double score = 0.0;
    const double* row = nullptr;  // deferred: the similarity is computed in one pass below
    double norm = 0.0;
  };
  std::vector<Cand> cands;
  cands.reserve(static_cast<std::size_t>(PyList_GET_SIZE(memories)));
  // Keeps the chunks of vectors created during this call alive, so the row pointers taken from
  // them stay valid until the batched pass.
  std::vector<ChunkRef> keep;  // floats of vectors made during the call
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  std::vector<double> tmp;

  // Returns -1 on error, 0 when the similarity is not >= threshold (a NaN similarity fails that
  // test too), and 1 with c.score set. The method is fetched once, on first need.
  auto python_cosine = [&](Cand& c, PyObject* vec) -> int {
    if (!cos_fn) {
      cos_fn = get_attr(client.get(), "cosine_similarity");
      if (!cos_fn) return -1;
    }
    Ref sim = Ref::steal(PyObject_CallFunctionObjArgs(cos_fn.get(), qvec.get(), vec, nullptr));
    if (!sim) return -1;
    int ge = PyObject_RichCompareBool(sim.get(), thr.get(), Py_GE);
    if (ge <= 0) return ge;
    Ref f = Ref::steal(PyNumber_Float(sim.get()));
    if (!f) return -1;
    c.score = PyFloat_AS_DOUBLE(f.get());
    return 1;
  };
  // Rebuilds a vector object from raw doubles through create_vector, for rows that must be scored
  // by the client's cosine_similarity.
  auto float_vector = [&](const double* p, std::size_t n) -> Ref {
    Ref lst = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!lst) return lst;
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* fo = PyFloat_FromDouble(p[k]);
      if (!fo) return Ref();
      PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(k), fo);
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(cv.get(), lst.get(), nullptr));
  };

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memories); ++i) {
    Cand c;
    c.mem = Ref::borrow(PyList_GET_ITEM(memories, i));
    // A memory whose id is falsy, such as None, "" or 0, is skipped entirely: it is neither looked
    // up nor embedded.
    Ref eid = mget(c.mem.get(), "id", Py_None);
    if (!eid) return nullptr;
    bool has;
    if (!truthy(eid.get(), has)) return nullptr;
    if (!has) continue;

    const double* row = nullptr;
    std::size_t len = 0;
    double norm = 0.0;
    Ref vec;
    bool found = false;
    if (fs) {
      // fs->index maps an entry id to its slot position; a slot with raw data is used directly,
      // otherwise the stored object is turned into a list and then into a vector.
      PyObject* hit = PyDict_GetItemWithError(fs->index.get(), eid.get());
      if (!hit && PyErr_Occurred()) return nullptr;
      if (hit) {
        found = true;
        const std::size_t k = static_cast<std::size_t>(PyLong_AsSsize_t(hit));
        const Slot& s = fs->snap->slots[k];
        if (s.has_data()) {
          row = s.data();
          len = s.length();
          norm = s.norm();
        } else {
          Ref stored = to_list(fs->objs[k].get());
          if (!stored) return nullptr;
          vec = Ref::steal(PyObject_CallFunctionObjArgs(cv.get(), stored.get(), nullptr));
          if (!vec) return nullptr;
        }
      }
    } else {
      // work_find gives -2 for an error and any other negative value for an absent id.
      Py_ssize_t pos = work_find(wm, eid.get());
      if (pos == -2) return nullptr;
      if (pos >= 0) {
        found = true;
        const Item& it = wm.items[static_cast<std::size_t>(pos)];
        // Raw rows are used only with the built-in create_vector; otherwise a vector object is
        // made, so a replaced create_vector sees every stored value.
        if (own_cv && it.slot.has_data()) {
          row = it.slot.data();
          len = it.slot.length();
          norm = it.slot.norm();
        } else {
          Ref stored = item_value(it);
          if (!stored) return nullptr;
          vec = Ref::steal(PyObject_CallFunctionObjArgs(cv.get(), stored.get(), nullptr));
          if (!vec) return nullptr;
        }
      }
    }
    // No stored vector: with auto_embed off, the memory is dropped. Otherwise its
    // lossless_restatement, or failing that its content, is embedded and stored; memories with
    // empty text or a falsy embedding result are dropped.
    if (!found) {
      Ref ae = get_attr(self, "auto_embed");
      if (!ae || !truthy(ae.get(), has)) return nullptr;
      if (!has) continue;
      Ref text = mget(c.mem.get(), "lossless_restatement", Py_None);
      if (!text || !truthy(text.get(), has)) return nullptr;
      if (!has) {
        text = mget(c.mem.get(), "content", empty.get());
        if (!text || !truthy(text.get(), has)) return nullptr;
      }
      if (!has) continue;
      Ref list;
      Slot added;
      if (!add_vector_any(self, v, agent_id, eid.get(), text.get(), list, added)) return nullptr;
      if (!truthy(list.get(), has)) return nullptr;
      if (!has) continue;
      if (own_cv && added.has_data()) {
        // The new vector's chunk is kept so that its row outlives the local Slot.
        keep.push_back(added.chunk);
        row = added.data();
        len = added.length();
        norm = added.norm();
      } else {
        vec = Ref::steal(PyObject_CallFunctionObjArgs(cv.get(), list.get(), nullptr));
        if (!vec) return nullptr;
      }
    }

    // In fast mode, a vector object of the probed type is copied into a new chunk so it joins the
    // batch. A row whose length differs from the query's, for example 768 stored floats against a
    // 384-float query, falls through to the client's cosine_similarity.
    if (fast) {
      if (!row && vec && Py_TYPE(vec.get()) == g.vector_type && float_buffer(vec.get(), tmp)) {
        keep.push_back(make_chunk(tmp.data(), tmp.size()));
        row = keep.back()->data(0);
        len = tmp.size();
        norm = keep.back()->norm[0];
      }
      if (row && len == q.size()) {
        c.row = row;
        c.norm = norm;
        cands.push_back(std::move(c));
        continue;
      }
    }
    // vec is still empty only when a raw row exists but could not join the batch.
    if (!vec) {
      // The client gets the vector object the cache stands for.
      vec = float_vector(row, len);
      if (!vec) return nullptr;
    }
    int r = python_cosine(c, vec.get());
    if (r < 0) return nullptr;
    // Scores from the client were already checked against the threshold inside python_cosine.
    if (r > 0) cands.push_back(std::move(c));
  }

  // The similarities of every memory with a known vector, in one pass
  // without the interpreter lock.
  std::vector<const double*> rows;
  std::vector<double> norms;
  std::vector<std::size_t> where;
  for (std::size_t k = 0; k < cands.size(); ++k) {
    if (!cands[k].row) continue;
    rows.push_back(cands[k].row);
    norms.push_back(cands[k].norm);
    where.push_back(k);
  }
  if (!rows.empty()) {
    std::vector<double> sims(rows.size());
    {
      orlith::py::GilRelease nogil;
      cosine_rows(q.data(), q.size(), qnorm, rows.data(), norms.data(), rows.size(), sims.data());
    }
    // Scores are written back through the recorded candidate positions, so candidate order is
    // unchanged.
    for (std::size_t j = 0; j < where.size(); ++j) cands[where[j]].score = sims[j];
  }

  std::vector<Ref> mems;
  std::vector<double> scores;
  mems.reserve(cands.size());
  scores.reserve(cands.size());
  for (Cand& c : cands) {
    // Batched scores are filtered here, and the negated >= also drops NaN; for example, with
    // threshold 0.2 a score of 0.15 is dropped and 0.2 is kept.
    if (c.row && !(c.score >= threshold)) continue;
    mems.push_back(std::move(c.mem));
    scores.push_back(c.score);
  }
  // Among equal scores, ranking keeps the memories' input order.
  return ranked_results(mems, scores, top_k, "semantic_score");
}

// ------------------------------------------------------------------- keyword

PyObject* keyword_search(PyObject* self, PyObject* query, PyObject* memories, PyObject* top_k_obj) {
  (void)self;
  const char* fn = "keyword_search";
  std::int64_t top_k = 0;
  if (!orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      !orlith::py::check_arg(memories, Kind::List, fn, "memories") ||
      !orlith::py::arg_int(top_k_obj, fn, "top_k", top_k))
    return nullptr;
  std::string qtext;
  // The query is converted to WTF-8 and prepared once; when prepare_query leaves nothing, an empty
  // list returns without reading any memory.
  if (!orlith::py::to_wtf8(query, qtext)) return nullptr;
  orlith::kw::Query q = orlith::kw::prepare_query(qtext, orlith::kw::index_stopwords());
  if (q.empty()) return PyList_New(0);

  Ref empty_str = Ref::steal(PyUnicode_FromString(""));
  // half is the default importance, giving a factor of 1.5 to memories without one.
  Ref half = Ref::steal(PyFloat_FromDouble(0.5));
  if (!empty_str || !half) return nullptr;
  orlith::kw::Fields f;
  std::vector<Ref> mems;
  std::vector<double> scores;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(memories); ++i) {
    Ref m = Ref::borrow(PyList_GET_ITEM(memories, i));
    // A new empty list per memory, as a default that could be shared is
    // never changed here anyway.
    Ref empty_list = Ref::steal(PyList_New(0));
    if (!empty_list) return nullptr;
    if (!gather(m.get(), f, empty_str.get(), empty_list.get(), half.get())) return nullptr;
    orlith::kw::Score s = orlith::kw::score(q, f);
    // Memories the scorer does not keep are left out. Scores are rounded to three decimals before
    // ranking, so 0.12341 and 0.12339 both become 0.123 and keep their input order.
    if (!s.kept) continue;
    mems.push_back(std::move(m));
    scores.push_back(orlith::num::round3(s.score));
  }
  return ranked_results(mems, scores, top_k, "keyword_score");
}

// -------------------------------------------------------------------- hybrid

namespace {

// Python's max() over r[key] for the results; `out` stays null when empty.
bool max_score(const std::vector<Ref>& scores, Ref& out) {
  // Uses Python's > so any comparable score objects work; on ties the earliest score stays, and a
  // failed comparison returns false with the error pending.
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
  // Floats are rounded in C++; any other score object goes through builtins.round(x, 3), so an int
  // stays an int.
  if (PyFloat_Check(x)) return Ref::steal(PyFloat_FromDouble(orlith::num::round3(PyFloat_AS_DOUBLE(x))));
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return Ref();
  return Ref::steal(PyObject_CallMethod(builtins.get(), "round", "Oi", x, 3));
}

// Calls a search method by name with keyword arguments; the C++ search
// directly when the instance does not replace it.
Ref call_by_name(PyObject* self, const char* name, PyObject* kwargs) {
  // The method is fetched from the instance, so an override on the instance or its class runs,
  // with every argument passed by keyword.
  Ref meth = Ref::steal(PyObject_GetAttrString(self, name));
  if (!meth) return Ref();
  Ref args = Ref::steal(PyTuple_New(0));
  if (!args) return Ref();
  return Ref::steal(PyObject_Call(meth.get(), args.get(), kwargs));
}

// The results of a pass as a list of maps, with their score values.
bool pass_items(PyObject* results, const char* key, std::vector<Ref>& items, std::vector<Ref>& scores) {
  // Accepts any iterable of results; each result must support [key], so one without the score key
  // raises.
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

// Runs a semantic and a keyword pass over the same memories, divides each pass's scores by that
// pass's maximum, merges them per id and ranks by semantic_weight times semantic plus
// keyword_weight times keyword. For example, with weights 0.6 and 0.4, a memory at half the
// semantic maximum and at the keyword maximum scores 0.6*0.5 + 0.4*1.0 = 0.7.
PyObject* hybrid_search(PyObject* self, Vault* v, PyObject* agent_id, PyObject* query,
                        PyObject* memories, PyObject* top_k_obj, PyObject* semantic_weight,
                        PyObject* keyword_weight, PyObject* threshold_obj) {
  const char* fn = "hybrid_search";
  std::int64_t top_k = 0;
  double sw = 0, kw = 0, threshold = 0;
  if (!orlith::py::check_arg(agent_id, Kind::Str, fn, "agent_id") ||
      !orlith::py::check_arg(query, Kind::Str, fn, "query") ||
      !orlith::py::check_arg(memories, Kind::List, fn, "memories") ||
      !orlith::py::arg_int(top_k_obj, fn, "top_k", top_k) ||
      !orlith::py::arg_float(semantic_weight, fn, "semantic_weight", sw) ||
      !orlith::py::arg_float(keyword_weight, fn, "keyword_weight", kw) ||
      !orlith::py::arg_float(threshold_obj, fn, "threshold", threshold))
    return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(memories);
  if (n == 0) return PyList_New(0);
  // Each pass fetches up to three times top_k candidates, capped at the memory count: top_k 5 over
  // 40 memories asks for 15, and over 10 memories for 10. The semantic pass uses threshold 0.0;
  // the caller's threshold applies to the combined score.
  const std::int64_t depth = std::min<std::int64_t>(orlith::num::sat_mul(3, top_k), n);
  Ref depth_obj = Ref::steal(PyLong_FromLongLong(depth));
  Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
  if (!depth_obj || !zero) return nullptr;

  Ref sem;
  if (native_method(self, "semantic_search")) {
    sem = Ref::steal(semantic_search(self, v, agent_id, query, memories, depth_obj.get(), zero.get()));
  } else {
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O,s:O,s:O,s:O}", "agent_id", agent_id, "query", query,
                                          "memories", memories, "top_k", depth_obj.get(), "threshold",
                                          zero.get()));
    if (!kwargs) return nullptr;
    sem = call_by_name(self, "semantic_search", kwargs.get());
  }
  if (!sem) return nullptr;
  Ref kwr;
  if (native_method(self, "keyword_search")) {
    kwr = Ref::steal(keyword_search(self, query, memories, depth_obj.get()));
  } else {
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O,s:O}", "query", query, "memories", memories, "top_k",
                                          depth_obj.get()));
    if (!kwargs) return nullptr;
    kwr = call_by_name(self, "keyword_search", kwargs.get());
  }
  if (!kwr) return nullptr;

  // One record per distinct truthy id: the entry to copy, plus its normalised semantic and keyword
  // scores as Python numbers, each zero when the id was absent from that pass.
  struct Rec {
    Ref entry;
    Ref sem;
    Ref kw;
  };
  std::vector<Rec> recs;
  Ref index = Ref::steal(PyDict_New());
  Ref one = Ref::steal(PyFloat_FromDouble(1.0));
  if (!index || !one) return nullptr;

  // Divides each score by the pass's maximum; a falsy maximum, or an empty pass, divides by 1.0
  // instead. For example, semantic scores 0.8 and 0.4 become 1.0 and 0.5. Items without a truthy
  // id are ignored.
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
      if (!truthy(id.get(), has)) return false;
      if (!has) continue;
      Ref norm = Ref::steal(PyNumber_TrueDivide(scores[i].get(), mx.get()));
      if (!norm) return false;
      PyObject* hit = PyDict_GetItemWithError(index.get(), id.get());
      if (!hit && PyErr_Occurred()) return false;
      // The semantic pass runs first, and a repeated id replaces its record, so the last duplicate
      // wins. The keyword pass only sets kw on an existing record or adds a keyword-only record
      // with semantic 0; where an id is in both passes, the semantic pass's entry is kept.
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
    // The threshold is compared with the unrounded combined score; rounding to three decimals
    // comes afterwards.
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
    // The sort key is the rounded hybrid score, so ties at three decimals keep record order:
    // semantic-pass order first, then keyword-only records.
    double key = PyFloat_AsDouble(hr.get());
    if (key == -1.0 && PyErr_Occurred()) return nullptr;
    results.push_back(std::move(out));
    keys.push_back(key);
  }
  // end counts only the results that passed the threshold.
  const std::size_t end = orlith::num::first_n(results.size(), top_k);
  // A NaN key falls back to Python's sort, so the order is what Python's comparisons give.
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

}  // namespace embedvault
