// The store's keyword search: the memory list is read into C++ values and
// scored in C++ with the GIL released; Python maps are built only for the
// results handed back.
#include <algorithm>
#include <vector>

#include "orlith/core/keyword_score.hpp"
#include "orlith/core/numeric.hpp"
#include "store.hpp"

namespace orlith::recallbook {

namespace {

struct Hit {
  std::size_t index;
  double score;  // rounded to 3 decimals, as ranked
  std::int64_t matched;
};

[[noreturn]] void raise_gather(const kw::GatherError& e) {
  switch (e.type) {
    case kw::GatherError::Type::Attribute: raise_attr(e.message);
    case kw::GatherError::Type::Overflow:
      PyErr_SetString(PyExc_OverflowError, e.message.c_str());
      raise();
    default: raise_type(e.message);
  }
}

}  // namespace

Ref keyword_search(PyObject* self, std::string_view agent_id, std::string_view query,
                   std::int64_t top_k, const std::optional<std::string>& memory_type) {
  ListView list;
  load_view(self, agent_id, ListKind::Memories,
            {"lossless_restatement", "content", "keywords", "topic", "persons", "importance",
             "memory_type"},
            list);
  if (list.is_null()) raise_null_iter();

  const bool filter = memory_type.has_value() && !memory_type->empty();
  const std::vector<json::Value>& items = list.elements;
  std::vector<Hit> hits;
  kw::GatherError gerr;
  bool failed = false;
  // The stop words are the class's set as it is now (a host may change it).
  Ref stop = get_attr(self, "STOPWORDS");
  kw::Query q = kw::prepare_query(query, [&](std::string_view w) {
    Ref word = text(w);
    int r = PySequence_Contains(stop.get(), word.get());
    if (r < 0) raise();
    return r == 1;
  });
  const std::int64_t total_words = static_cast<std::int64_t>(q.words.size());
  {
    py::GilRelease nogil;
    kw::Fields f;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json::Value& m = items[i];
      if (filter) {
        if (!m.is_object()) {
          gerr.type = kw::GatherError::Type::Attribute;
          gerr.message = std::string("'") + kw::type_name(m) + "' object has no attribute 'get'";
          failed = true;
          break;
        }
        const json::Value* t = m.find("memory_type");
        if (t == nullptr || !t->is_string() || t->as_string() != *memory_type) continue;
      }
      if (!kw::gather(m, f, gerr)) {
        failed = true;
        break;
      }
      kw::Score s = kw::score(q, f);
      if (s.kept) hits.push_back(Hit{i, num::round3(s.score), s.matched});
    }
    if (!failed) {
      // Kept scores are above 0.3, so no NaN reaches the ranking.
      std::stable_sort(hits.begin(), hits.end(),
                       [](const Hit& a, const Hit& b) { return a.score > b.score; });
    }
  }
  if (failed) raise_gather(gerr);

  const std::size_t n = num::first_n(hits.size(), top_k);
  // Whole records only for the results.
  std::vector<std::size_t> positions(n);
  for (std::size_t j = 0; j < n; ++j) positions[j] = hits[j].index;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<json::Value> records = list.pick(positions);
  auto record_at = [&](std::size_t index) -> const json::Value& {
    auto it = std::lower_bound(positions.begin(), positions.end(), index);
    return records[static_cast<std::size_t>(it - positions.begin())];
  };
  Ref out = steal(PyList_New(static_cast<Py_ssize_t>(n)));
  Ref total = steal(PyLong_FromLongLong(total_words));
  for (std::size_t j = 0; j < n; ++j) {
    const Hit& h = hits[j];
    Ref d = to_py(record_at(h.index));
    Ref score = steal(PyFloat_FromDouble(h.score));
    Ref matched = steal(PyLong_FromLongLong(h.matched));
    if (PyDict_SetItemString(d.get(), "score", score.get()) < 0 ||
        PyDict_SetItemString(d.get(), "matched_words", matched.get()) < 0 ||
        PyDict_SetItemString(d.get(), "total_query_words", total.get()) < 0)
      raise();
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(j), d.release());
  }
  return out;
}

}  // namespace orlith::recallbook
