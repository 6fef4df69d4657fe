// Snapshots in the object store, history, differences and statistics.
#include <string>
#include <unordered_map>

#include "orlith/bound/code/sourceshelf.hpp"
#include "orlith/bound/code/sourceshelf_records.hpp"

namespace orlith::sourceshelf {

namespace {

Ref none() { return Ref::borrow(Py_None); }

// A result of the object store of kind `k` (or None) as it is; anything
// else gives the empty value.
Ref kept_if(Ref r, bool (*fits)(PyObject*), Ref empty) {
  return r && (r.get() == Py_None || fits(r.get())) ? r : empty;
}
bool is_dict(PyObject* o) { return PyDict_Check(o); }
bool is_list(PyObject* o) { return PyList_Check(o); }
bool is_str(PyObject* o) { return PyUnicode_Check(o); }

// The file summary of a snapshot entry: seven keys of the context.
Ref file_summary(PyObject* ctx) {
  Ref empty = py::str(""), zero = py::own(PyLong_FromLong(0));
  Ref out = py::own(PyDict_New());
  for (const code::CopiedField& f : code::kSnapshotSummary) {
    Ref v = record_get(ctx, f.key);
    py::dict_set(out.get(), f.key, v ? v.get() : stand_in(f.missing, empty, zero).get());
  }
  return out;
}

void add_entry(PyObject* dag, PyObject* ctx) {
  Ref content = dumps(file_summary(ctx).get(), false);
  Ref type = py::str("coding_context");
  Ref importance = py::own(PyFloat_FromDouble(0.7));
  Ref tags = record_get(ctx, "keywords");
  if (!tags) tags = py::own(PyList_New(0));
  Ref empty = py::str("");
  Ref fp = record_get(ctx, "file_path");
  Ref lang = record_get(ctx, "language");
  Ref metadata =
      dict_of({{"file_path", fp ? fp.get() : empty.get()}, {"language", lang ? lang.get() : empty.get()}});
  py::call_method_kw(dag, "add", {content.get(), type.get(), importance.get(), tags.get(), metadata.get()},
                     {"content", "memory_type", "importance", "tags", "metadata"});
}

// One language's line of the statistics.
struct LangTotals {
  Ref key;
  std::int64_t count = 0;
  Sum bytes, tokens;
};

template <class R, class Recs>
std::vector<LangTotals> by_language(const Recs& recs) {
  std::vector<LangTotals> out;
  std::unordered_map<std::string, std::size_t> text_keys;
  Ref other_keys = py::own(PyDict_New());  // languages that are not text
  std::string scratch;
  for (std::size_t i = 0, n = R::size(recs); i < n; ++i) {
    auto rec = R::at(recs, i);
    if (!R::is_map(rec)) R::reject(rec);
    typename R::Val lang = R::get(rec, "language");
    std::size_t at;
    if (lang == nullptr || R::is_str(lang)) {
      std::string key(lang ? R::text(lang, scratch) : std::string_view("other"));
      auto [it, fresh] = text_keys.emplace(std::move(key), out.size());
      at = it->second;
      if (fresh) out.push_back({lang ? R::py(lang) : py::str("other"), 0, {}, {}});
    } else {
      Ref key = R::py(lang);
      PyObject* found = py::found(PyDict_GetItemWithError(other_keys.get(), key.get()));
      if (found == nullptr) {
        Ref index = py::own(PyLong_FromSize_t(out.size()));
        py::check_int(PyDict_SetItem(other_keys.get(), key.get(), index.get()));
        out.push_back({key, 0, {}, {}});
        at = out.size() - 1;
      } else {
        at = PyLong_AsSize_t(found);
      }
    }
    LangTotals& t = out[at];
    ++t.count;
    typename R::Val size = R::get(rec, "size_bytes");
    if (size) t.bytes.add(size);
    typename R::Val tokens = R::get(rec, "token_estimate");
    if (tokens) t.tokens.add(tokens);
  }
  return out;
}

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

Ref commit_snapshot(PyObject* self, PyObject* agent_id, PyObject* message) {
  Ref dag = read_dag(self);
  if (dag.get() == Py_None) return none();
  Ref out;
  py::caught([&] {
    Ref id = for_agent(self, dag.get(), agent_id, [&] {
      // One step for every writer of the agent's staging index: no reset or
      // add of another object or process falls between this reset and commit.
      py::StagingLockHold staging(dag.get());
      py::call_method(dag.get(), "reset");
      PyRecords recs = load_list(self, agent_id, "file_contexts");
      for (Py_ssize_t i = 0; i < recs.n; ++i) add_entry(dag.get(), recs.items[i]);
      Ref author = py::str("agent:" + format_text(agent_id));
      return py::call_method_kw(dag.get(), "commit", {message, author.get()}, {"message", "author"});
    });
    out = kept_if(id, is_str, none());
  });
  return out ? out : none();
}

Ref get_history(PyObject* self, PyObject* agent_id, PyObject* limit) {
  Ref dag = read_dag(self);
  Ref empty = py::own(PyList_New(0));
  if (dag.get() == Py_None) return empty;
  Ref out;
  py::caught([&] {
    out = for_agent(self, dag.get(), agent_id,
                    [&] { return py::call_method_kw(dag.get(), "log", {limit}, {"limit"}); });
  });
  return kept_if(out, is_list, empty);
}

Ref get_snapshot(PyObject* self, PyObject* agent_id, PyObject* commit_sha) {
  Ref dag = read_dag(self);
  if (dag.get() == Py_None) return none();
  Ref out;
  py::caught([&] {
    out = for_agent(self, dag.get(), agent_id,
                    [&] { return py::call_method(dag.get(), "export_state", commit_sha); });
  });
  return kept_if(out, is_dict, none());
}

Ref get_diff(PyObject* self, PyObject* agent_id, PyObject* sha_a, PyObject* sha_b) {
  Ref dag = read_dag(self);
  if (dag.get() == Py_None) return none();
  Ref out;
  py::caught([&] {
    out = for_agent(self, dag.get(), agent_id,
                    [&] { return py::call_method(dag.get(), "diff", sha_a, sha_b); });
  });
  return kept_if(out, is_dict, none());
}

Ref get_stats(PyObject* self, PyObject* agent_id) {
  return with_records(self, agent_id, "file_contexts", [&](auto road, const auto& recs) -> Ref {
    using R = decltype(road);
    std::size_t n_sessions = with_records(self, agent_id, "coding_sessions", [](auto road, const auto& list) {
      return decltype(road)::size(list);
    });
    std::vector<LangTotals> langs = by_language<R>(recs);

    std::int64_t commits = 0;
    Ref dag = read_dag(self);
    if (dag.get() != Py_None) {
      py::caught([&] {
        Ref log = for_agent(self, dag.get(), agent_id, [&] {
          Ref limit = py::own(PyLong_FromLong(code::kCommitsCounted));
          return py::call_method_kw(dag.get(), "log", {limit.get()}, {"limit"});
        });
        Py_ssize_t n = py::check_int(PyObject_Length(log.get()));
        commits = n;
      });
    }

    Ref by_lang = py::own(PyDict_New());
    for (const LangTotals& t : langs) {
      Ref count = py::own(PyLong_FromLongLong(t.count));
      Ref line = dict_of({{"count", count.get()},
                          {"total_bytes", t.bytes.value().get()},
                          {"total_tokens", t.tokens.value().get()}});
      py::check_int(PyDict_SetItem(by_lang.get(), t.key.get(), line.get()));
    }
    Ref n_files = py::own(PyLong_FromSize_t(R::size(recs)));
    Ref files = dict_of({{"total", n_files.get()}, {"by_language", by_lang.get()}});
    Ref sessions = py::own(PyLong_FromSize_t(n_sessions));
    Ref sess = dict_of({{"total", sessions.get()}});
    Ref n_commits = py::own(PyLong_FromLongLong(commits));
    bool available = read_dag(self).get() != Py_None;
    Ref snaps = dict_of({{"total", n_commits.get()}, {"orlith_available", available ? Py_True : Py_False}});
    Sum bytes, tokens;
    totals<R>(recs, bytes, tokens);
    return dict_of({{"agent_id", agent_id},
                    {"files", files.get()},
                    {"sessions", sess.get()},
                    {"snapshots", snaps.get()},
                    {"total_size_bytes", bytes.value().get()},
                    {"total_token_estimate", tokens.value().get()}});
  });
}

}  // namespace orlith::sourceshelf
