// The chunk-reading side of keyword enrichment, question hints and the
// embedding text: fields are taken out of the chunk map, the work runs in the
// core, the results become Python objects.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "orlith/bound/code/chunkforge.hpp"
#include "orlith/engine/code/code_enrich.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/pyjson.hpp"

namespace py = orlith::py;

namespace orlith::chunkforge {

namespace {

// Raises TypeError naming the chunk key, the wanted kind and the actual type, e.g. chunk "name"
// must be str, not int; it never returns.
[[noreturn]] void field_error(const char* key, const char* want, PyObject* v) {
  py::raise_type(std::string("chunk \"") + key + "\" must be " + want + ", not " + py::type_name(v));
}

// A text field that counts only when true: absent or false gives "", a true
// value that is not text is an error.
std::string text_when_true(PyObject* chunk, const char* key) {
  // Only a true value that is not text is rejected: None, 0 or an empty list give "" like a
  // missing key.
  PyObject* v = py::found(py::dict_get(chunk, key));
  if (v == nullptr) {
    return {};
  }
  if (PyUnicode_Check(v)) return py::text(v);
  if (py::truth(v)) field_error(key, "str", v);
  return {};
}

// A text field that is read whatever its truth: absent gives "", any other
// value than text is an error.
std::string text_always(PyObject* chunk, const char* key) {
  PyObject* v = py::found(py::dict_get(chunk, key));
  if (v == nullptr) {
    return {};
  }
  if (!PyUnicode_Check(v)) field_error(key, "str", v);
  return py::text(v);
}

// The texts of a keywords list. With `falsy_is_empty`, a false value (None,
// an empty list) counts as no keywords; otherwise only a list of texts does.
std::vector<std::string> keyword_texts(PyObject* chunk, bool falsy_is_empty) {
  std::vector<std::string> out;
  PyObject* v = py::found(py::dict_get(chunk, "keywords"));
  if (v == nullptr) {
    return out;
  }
  if (falsy_is_empty && !PyList_Check(v) && !py::truth(v)) return out;
  if (!PyList_Check(v)) field_error("keywords", "a list of str", v);
  // Iterates over a slice copy so the keyword list cannot change length under the loop while its
  // items are read; the first element that is not str raises.
  nb::object snapshot = py::own(PyList_GetSlice(v, 0, PyList_GET_SIZE(v)));
  const Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* k = PyList_GET_ITEM(snapshot.ptr(), i);
    if (!PyUnicode_Check(k)) py::raise_type("chunk \"keywords\" must hold only str, not " + py::type_name(k));
    out.push_back(py::text(k));
  }
  return out;
}

// The views point into `v`, which must outlive them, as keywords does for keyword_views in
// embedding_text.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// PyList_SET_ITEM takes over each released str, filling the preallocated slots in order.
nb::object str_list(const std::vector<std::string>& items) {
  nb::object list = py::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), py::str(items[i]).release().ptr());
  return list;
}

// format(value, "") as WTF-8, as an f-string writes a value.
std::string formatted(PyObject* v) {
  // An empty format spec gives str(v) for most types, as f"{v}" would.
  nb::object no_format = py::str("");
  nb::object s = py::own(PyObject_Format(v, no_format.ptr()));
  return py::text(s.ptr());
}

// The hints of a chunk, computed in C++.
std::vector<std::string> hints_of(PyObject* chunk) {
  std::string type;
  // A type that is missing or not text leaves `type` empty, so neither name branch runs; the check
  // afterwards surfaces any error left by the lookup.
  if (PyObject* t = py::dict_get(chunk, "type"); t && PyUnicode_Check(t)) type = py::text(t);
  py::check_no_error();
  std::string name;
  // A class name is formatted whatever its type, while a function or method name must be text.
  if (type == "class") {
    if (PyObject* n = py::found(py::dict_get(chunk, "name"))) name = formatted(n);
  } else if (type == "function" || type == "method") {
    name = text_always(chunk, "name");
  }
  std::string content = text_when_true(chunk, "content");
  std::string summary = text_when_true(chunk, "summary");
  return orlith::code::qa_hints({name, type, content, summary});
}

}  // namespace

// Mutates the given dict in place, replacing "keywords" with the core's merged list, and returns
// that same dict. Here keywords must be absent or a list of str; the embedding text also accepts a
// false value.
nb::object enrich_keywords(PyObject* chunk) {
  py::kind_arg(chunk, py::Kind::Dict, "_enrich_keywords", "chunk");
  std::vector<std::string> given = keyword_texts(chunk, false);
  std::string content = text_when_true(chunk, "content");
  std::string name = text_when_true(chunk, "name");
  std::string summary = text_when_true(chunk, "summary");
  std::string type = text_when_true(chunk, "type");
  std::vector<std::string> kw = orlith::code::enrich_keywords(views(given), {name, type, content, summary});
  nb::object list = str_list(kw);
  py::dict_set(chunk, "keywords", list.ptr());
  return nb::borrow(chunk);
}

// The same hint computation the embedding text falls back on when the host leaves
// _generate_qa_hints as the package's own.
nb::object qa_hints(PyObject* chunk) {
  py::kind_arg(chunk, py::Kind::Dict, "_generate_qa_hints", "chunk");
  return str_list(hints_of(chunk));
}

nb::object embedding_text(PyObject* self, PyObject* chunk) {
  py::kind_arg(chunk, py::Kind::Dict, "_prepare_embedding_text", "chunk");
  orlith::code::EmbeddingInput in;
  std::string name = text_always(chunk, "name");
  std::string type;
  // A type that is not text still contributes its formatted form; type_text and type_true let the
  // core tell, e.g., None apart from a real type string.
  if (PyObject* t = py::found(py::dict_get(chunk, "type"))) {
    in.type_text = PyUnicode_Check(t);
    type = in.type_text ? py::text(t) : formatted(t);
    in.type_true = py::truth(t);
  }
  std::string summary = text_when_true(chunk, "summary");
  std::string content = text_when_true(chunk, "content");

  std::vector<std::string> hints;  // a host's own _generate_qa_hints; else the core makes them
  // With a null `self` the core's hints are used.
  bool host_hints = self != nullptr && !py::native(self, state().forge_type, {"_generate_qa_hints"});
  if (host_hints) {
    nb::object got = py::call_method(self, "_generate_qa_hints", chunk);
    if (py::truth(got.ptr())) {
      // Any iterable result is accepted, but each element must be str.
      nb::object seq = py::own(PySequence_List(got.ptr()));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
        PyObject* h = PyList_GET_ITEM(seq.ptr(), i);
        if (!PyUnicode_Check(h)) py::raise_type("question hints must be str, not " + py::type_name(h));
        hints.push_back(py::text(h));
      }
    }
  }
  std::vector<std::string> keywords = keyword_texts(chunk, true);
  std::vector<std::string_view> keyword_views = views(keywords);

  std::string lines;
  PyObject* start = py::found(py::dict_get(chunk, "start_line"));
  PyObject* end = py::found(py::dict_get(chunk, "end_line"));
  // A missing line bound counts as 0; the range is written only when either bound is true, e.g.
  // start_line 3 with end_line absent gives "3-0".
  nb::object zero = py::own(PyLong_FromLong(0));
  PyObject* s = start ? start : zero.ptr();
  PyObject* e = end ? end : zero.ptr();
  if (py::truth(s) || py::truth(e)) lines = formatted(s) + "-" + formatted(e);

  in.fields = {name, type, content, summary};
  // Null hints tells the core to make its own, which differs from a host returning no hints (an
  // empty vector).
  in.hints = host_hints ? &hints : nullptr;
  in.keywords = &keyword_views;
  in.lines = lines;
  return py::str(py::guard([&] { return orlith::code::embedding_text(in); }));
}

// Collects the chunks of stored file contexts, from index `from` on, whose hash_id is a non-empty
// string not yet in `seen`, that have no vector and whose embedding text is true. Each hash
// examined is added to `seen`, so a chunk repeated across contexts, or already queued by the call,
// is embedded once.
void unvectored_chunks(const orlith::json::Value& contexts, PyObject* forge,
                       std::unordered_set<std::string>& seen,
                       const std::function<bool(PyObject*)>& has_vector, std::vector<UnvectoredChunk>& out,
                       std::size_t from) {
  if (!contexts.is_array()) return;
  const auto& all = contexts.array_items();
  // A `from` past the end is clamped to the end, giving no work.
  for (auto ctx_it = all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size()));
       ctx_it != all.end(); ++ctx_it) {
    const orlith::json::Value& ctx = *ctx_it;
    const orlith::json::Value* chunks = ctx.is_object() ? ctx.find("chunks") : nullptr;
    if (!chunks || !chunks->is_array()) continue;
    for (const orlith::json::Value& chunk : chunks->array_items()) {
      const orlith::json::Value* h = chunk.is_object() ? chunk.find("hash_id") : nullptr;
      if (!h || !h->is_string() || h->as_string().empty()) continue;
      // Inserted before the vector check, so a hash already looked at is not looked up again.
      if (!seen.insert(h->as_string()).second) continue;
      nb::object hash = py::str(h->as_string());
      if (has_vector(hash.ptr())) continue;
      nb::object record = py::to_python(chunk);
      // Chunks that do not convert to a dict, and those with an empty text, are skipped without
      // error.
      if (!PyDict_Check(record.ptr())) continue;
      nb::object text = embedding_text(forge, record.ptr());
      if (!py::truth(text.ptr())) continue;
      out.push_back({std::move(hash), std::move(record), std::move(text)});
    }
  }
}

}  // namespace orlith::chunkforge
