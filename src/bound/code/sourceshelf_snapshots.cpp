// Snapshots in the object store, history, differences and statistics.
#include <string>
#include <unordered_map>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/bound/code/sourceshelf_records.hpp"

namespace orlith::sourceshelf {

namespace {

nb::object none() { return nb::borrow(Py_None); }

// A result of the object store of kind `k` (or None) as it is; anything
// else gives the empty value.
nb::object kept_if(nb::object r, bool (*fits)(PyObject*), nb::object empty) {
  // A null `r` is replaced by `empty`, which is the case when the guarded call did not set it;
  // None always passes through. For example, a tuple given where a list is wanted becomes `empty`.
  return r && (r.ptr() == Py_None || fits(r.ptr())) ? r : empty;
}
bool is_dict(PyObject* o) { return PyDict_Check(o); }
bool is_list(PyObject* o) { return PyList_Check(o); }
bool is_str(PyObject* o) { return PyUnicode_Check(o); }

// The file summary of a snapshot entry: seven keys of the context.
nb::object file_summary(PyObject* ctx) {
  // Each key missing from the context is filled by stand_in, which picks between the empty text
  // and 0 according to f.missing.
  nb::object empty = py::str(""), zero = py::own(PyLong_FromLong(0));
  nb::object out = py::own(PyDict_New());
  for (const code::CopiedField& f : code::kSnapshotSummary) {
    nb::object v = record_get(ctx, f.key);
    py::dict_set(out.ptr(), f.key, v ? v.ptr() : stand_in(f.missing, empty, zero).ptr());
  }
  return out;
}

void add_entry(PyObject* dag, PyObject* ctx) {
  // The summary map is serialized by dumps, and that text becomes the stored entry's content.
  nb::object content = dumps(file_summary(ctx).ptr(), false);
  nb::object type = py::str("coding_context");
  // Every entry gets the same importance of 0.7.
  nb::object importance = py::own(PyFloat_FromDouble(0.7));
  nb::object tags = record_get(ctx, "keywords");
  // A context without keywords is tagged with an empty list.
  if (!tags) tags = py::own(PyList_New(0));
  nb::object empty = py::str("");
  nb::object fp = record_get(ctx, "file_path");
  nb::object lang = record_get(ctx, "language");
  // A missing file_path or language is stored as the empty text.
  nb::object metadata =
      dict_of({{"file_path", fp ? fp.ptr() : empty.ptr()}, {"language", lang ? lang.ptr() : empty.ptr()}});
  // The keyword names pair, in order, with the five values above.
  py::call_method_kw(dag, "add", {content.ptr(), type.ptr(), importance.ptr(), tags.ptr(), metadata.ptr()},
                     {"content", "memory_type", "importance", "tags", "metadata"});
}

// One language's line of the statistics.
struct LangTotals {
  // The language value as first seen, or "other" for a record without one; it becomes the key in
  // by_language.
  nb::object key;
  std::int64_t count = 0;
  Sum bytes, tokens;
};

// Groups records by language, in first-seen order. Str and missing languages are matched by their
// text in text_keys; any other value goes into a Python dict, so equal values match by Python
// equality (1, 1.0 and True share a line).
template <class R, class Recs>
std::vector<LangTotals> by_language(const Recs& recs) {
  std::vector<LangTotals> out;
  std::unordered_map<std::string, std::size_t> text_keys;
  nb::object other_keys = py::own(PyDict_New());  // languages that are not text
  std::string scratch;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    if (!R::is_map(rec)) R::reject(rec);
    typename R::Val lang = R::get(rec, "language");
    std::size_t at;
    // A missing language and the text "other" map to the same line. For example, {language:"py"},
    // {} and {language:"other"} give py:1 and other:2.
    if (lang == nullptr || R::is_str(lang)) {
      std::string key(lang ? R::text(lang, scratch) : std::string_view("other"));
      // The index is taken before the push_back, so it equals the new line's position.
      auto [it, fresh] = text_keys.emplace(std::move(key), out.size());
      at = it->second;
      if (fresh) out.push_back({lang ? R::py(lang) : py::str("other"), 0, {}, {}});
    } else {
      nb::object key = R::py(lang);
      PyObject* found = py::found(PyDict_GetItemWithError(other_keys.ptr(), key.ptr()));
      if (found == nullptr) {
        nb::object index = py::own(PyLong_FromSize_t(out.size()));
        py::check_int(PyDict_SetItem(other_keys.ptr(), key.ptr(), index.ptr()));
        out.push_back({key, 0, {}, {}});
        at = out.size() - 1;
      } else {
        at = PyLong_AsSize_t(found);
      }
    }
    LangTotals& t = out[at];
    ++t.count;
    typename R::Val size = R::get(rec, "size_bytes");
    // A record without size_bytes or token_estimate is still counted; it just adds nothing to that
    // sum.
    if (size) t.bytes.add(size);
    typename R::Val tokens = R::get(rec, "token_estimate");
    if (tokens) t.tokens.add(tokens);
  }
  return out;
}

// Sums over every record regardless of language. The first loop covers bytes and the second covers
// tokens; a missing key contributes nothing.
template <class R, class Recs>
void totals(const Recs& recs, Sum& bytes, Sum& tokens) {
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    if (typename R::Val v = R::get(rec, "size_bytes")) bytes.add(v);
  }
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    if (typename R::Val v = R::get(rec, "token_estimate")) tokens.add(v);
  }
}

}  // namespace

// Reads the object store and returns None when there is none. Under the staging lock it runs
// reset, stages one coding_context entry per file context, then commits with author "agent:<id>".
// Only a str id (or None) from commit is returned; any other result gives None, as does a call
// that leaves `out` unset.
nb::object commit_snapshot(PyObject* self, PyObject* agent_id, PyObject* message) {
  nb::object dag = read_dag(self);
  if (dag.ptr() == Py_None) return none();
  nb::object out;
  py::caught([&] {
    nb::object id = for_agent(self, dag.ptr(), agent_id, [&] {
      // One step for every writer of the agent's staging index: no reset or
      // add of another object or process falls between this reset and commit.
      py::StagingLockHold staging(dag.ptr());
      // reset precedes the adds, and both happen under the lock held above.
      py::call_method(dag.ptr(), "reset");
      PyRecords recs = load_list(self, agent_id, "file_contexts");
      for (Py_ssize_t i = 0; i < recs.n; ++i) add_entry(dag.ptr(), recs.items[i]);
      // For example, agent id "a1" gives the author "agent:a1".
      nb::object author = py::str("agent:" + format_text(agent_id));
      return py::call_method_kw(dag.ptr(), "commit", {message, author.ptr()}, {"message", "author"});
    });
    out = kept_if(id, is_str, none());
  });
  return out ? out : none();
}

nb::object get_history(PyObject* self, PyObject* agent_id, PyObject* limit) {
  nb::object dag = read_dag(self);
  nb::object empty = py::own(PyList_New(0));
  if (dag.ptr() == Py_None) return empty;
  nb::object out;
  py::caught([&] {
    out = for_agent(self, dag.ptr(), agent_id,
                    [&] { return py::call_method_kw(dag.ptr(), "log", {limit}, {"limit"}); });
  });
  // kept_if lets None through, so a log that returns None yields None here, not the empty list.
  return kept_if(out, is_list, empty);
}

nb::object get_snapshot(PyObject* self, PyObject* agent_id, PyObject* commit_sha) {
  nb::object dag = read_dag(self);
  if (dag.ptr() == Py_None) return none();
  nb::object out;
  py::caught([&] {
    out = for_agent(self, dag.ptr(), agent_id,
                    [&] { return py::call_method(dag.ptr(), "export_state", commit_sha); });
  });
  // The export is kept only when it is a dict or None.
  return kept_if(out, is_dict, none());
}

nb::object get_diff(PyObject* self, PyObject* agent_id, PyObject* sha_a, PyObject* sha_b) {
  nb::object dag = read_dag(self);
  if (dag.ptr() == Py_None) return none();
  nb::object out;
  py::caught([&] {
    out = for_agent(self, dag.ptr(), agent_id,
                    [&] { return py::call_method(dag.ptr(), "diff", sha_a, sha_b); });
  });
  return kept_if(out, is_dict, none());
}

nb::object get_stats(PyObject* self, PyObject* agent_id) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> nb::object {
    using R = decltype(road);
    // Only the number of coding_sessions records is used.
    std::size_t n_sessions = with_records(self, agent_id, "coding_sessions", [](auto road, const auto& list) {
      return decltype(road)::size(list);
    });
    std::vector<LangTotals> langs = by_language<R>(recs);

    // Stays 0 when there is no object store or the log call fails. Because the log is asked for at
    // most kCommitsCounted entries, the total is capped there.
    std::int64_t commits = 0;
    nb::object dag = read_dag(self);
    if (dag.ptr() != Py_None) {
      py::caught([&] {
        nb::object log = for_agent(self, dag.ptr(), agent_id, [&] {
          nb::object limit = py::own(PyLong_FromLong(code::kCommitsCounted));
          return py::call_method_kw(dag.ptr(), "log", {limit.ptr()}, {"limit"});
        });
        Py_ssize_t n = py::check_int(PyObject_Length(log.ptr()));
        commits = n;
      });
    }

    // A dict keeps insertion order, so languages appear in first-seen order.
    nb::object by_lang = py::own(PyDict_New());
    for (const LangTotals& t : langs) {
      nb::object count = py::own(PyLong_FromLongLong(t.count));
      nb::object line = dict_of({{"count", count.ptr()},
                                 {"total_bytes", t.bytes.value().ptr()},
                                 {"total_tokens", t.tokens.value().ptr()}});
      py::check_int(PyDict_SetItem(by_lang.ptr(), t.key.ptr(), line.ptr()));
    }
    nb::object n_files = py::own(PyLong_FromSize_t(R::size(recs)));
    nb::object files = dict_of({{"total", n_files.ptr()}, {"by_language", by_lang.ptr()}});
    nb::object sessions = py::own(PyLong_FromSize_t(n_sessions));
    nb::object sess = dict_of({{"total", sessions.ptr()}});
    nb::object n_commits = py::own(PyLong_FromLongLong(commits));
    // The store is read a second time, and this second read decides orlith_available.
    bool available = read_dag(self).ptr() != Py_None;
    nb::object snaps =
        dict_of({{"total", n_commits.ptr()}, {"orlith_available", available ? Py_True : Py_False}});
    Sum bytes, tokens;
    totals<R>(recs, bytes, tokens);
    return dict_of({{"agent_id", agent_id},
                    {"files", files.ptr()},
                    {"sessions", sess.ptr()},
                    {"snapshots", snaps.ptr()},
                    {"total_size_bytes", bytes.value().ptr()},
                    {"total_token_estimate", tokens.value().ptr()}});
  });
}

}  // namespace orlith::sourceshelf
