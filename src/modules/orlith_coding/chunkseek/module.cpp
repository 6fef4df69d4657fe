// norvane_mcp.orlith_coding.chunkseek: answers natural-language questions
// about an agent's cached code with a ranked list of chunks (vector
// similarity, IDF-weighted keywords with concept expansion and boosts, line
// proximity, weighted by the question's intent).
#include <nanobind/nanobind.h>

#include "orlith/bound/code/chunkseek.hpp"
#include "orlith/core/text.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace orlith::chunkseek {

using Self = nb::pointer_and_handle<Seeker>;
using py::check;
using py::check_int;
using py::own;

namespace {

// Builds a Python set of str from the strings, so duplicates collapse into one element.
nb::object text_set(const std::vector<std::string>& items) {
  nb::object set = own(PySet_New(nullptr));
  for (const std::string& t : items) check_int(PySet_Add(set.ptr(), py::str(t).ptr()));
  return set;
}

// Same as text_set, but reads the words of a StopWords list.
nb::object words_set(const orlith::kw::StopWords& words) {
  nb::object set = own(PySet_New(nullptr));
  for (std::string_view w : words.words()) check_int(PySet_Add(set.ptr(), py::str(w).ptr()));
  return set;
}

// Builds a dict from each row's key to the set of its words. A key that repeats replaces the
// earlier set: rows {k:[a]} then {k:[b]} leave k → {b}.
nb::object table(const std::vector<code::VocabRow>& rows) {
  nb::object d = own(PyDict_New());
  for (const code::VocabRow& r : rows) {
    nb::object set = own(PySet_New(nullptr));
    for (std::string_view w : r.words) check_int(PySet_Add(set.ptr(), py::str(w).ptr()));
    check_int(PyDict_SetItem(d.ptr(), py::str(r.key).ptr(), set.ptr()));
  }
  return d;
}

// Placement-new gives an empty Seeker: no agents, no cached vectors, question 0 and epoch 1. A
// falsy client falls back to embedvault.embedding_client.
void init(Self s, nb::handle store, nb::handle embedvault, nb::handle client) {
  new (s.p) Seeker();
  PyObject* self = s.h.ptr();
  py::setattr(self, "store", store.ptr());
  py::setattr(self, "embedvault", embedvault.ptr());
  if (py::truth(client.ptr())) {
    py::setattr(self, "embedding_client", client.ptr());
  } else {
    nb::object c = py::getattr(embedvault.ptr(), "embedding_client");
    py::setattr(self, "embedding_client", c.ptr());
  }
}

nb::object decompose_compound(nb::handle token) {
  std::string t = py::str_arg(token, "_decompose_compound", "token");
  return text_set(code::decompose_compound(t).items());
}

// Each digit string becomes a Python int parsed in base 10, so a number too long for 64 bits still
// comes out exact.
nb::object extract_line_numbers(nb::handle query) {
  std::string q = py::str_arg(query, "_extract_line_numbers", "query");
  nb::object out = own(PyList_New(0));
  for (const code::LineNumber& n : code::extract_line_numbers(q)) {
    nb::object v = own(PyLong_FromString(n.digits.c_str(), nullptr, 10));
    check_int(PyList_Append(out.ptr(), v.ptr()));
  }
  return out;
}

nb::object detect_query_intent(nb::handle query) {
  std::string q = py::str_arg(query, "_detect_query_intent", "query");
  return py::str(code::intent_name(code::detect_intent(q)));
}

// CONCEPT_MAP and SYNONYM_MAP are read through self on every call, so an instance attribute of
// either name shadows the class table. The result starts as a copy of keywords, and the loop walks
// the original set, not the growing result, so expansion goes one level deep. With {a}, where
// CONCEPT_MAP has a→{b} and SYNONYM_MAP has b→{c}, the result is {a, b}.
nb::object expand_concepts(nb::handle self, nb::handle keywords) {
  py::kind_arg(keywords.ptr(), py::Kind::Set, "_expand_concepts", "keywords");
  nb::object concepts = py::getattr(self.ptr(), "CONCEPT_MAP");
  nb::object synonyms = py::getattr(self.ptr(), "SYNONYM_MAP");
  nb::object out = own(PySet_New(keywords.ptr()));
  nb::object it = own(PyObject_GetIter(keywords.ptr()));
  while (nb::object k = nb::steal(PyIter_Next(it.ptr()))) {
    for (PyObject* tbl : {concepts.ptr(), synonyms.ptr()}) {
      nb::object row = nb::steal(PyObject_GetItem(tbl, k.ptr()));
      if (!row) {
        // A key missing from a table is skipped; any other lookup error is raised.
        py::check(PyErr_ExceptionMatches(PyExc_KeyError));
        PyErr_Clear();
        continue;
      }
      nb::object words = own(PyObject_GetIter(row.ptr()));
      while (nb::object w = nb::steal(PyIter_Next(words.ptr()))) check_int(PySet_Add(out.ptr(), w.ptr()));
      // PyIter_Next returns null both at the end and on failure, so a pending error is raised only
      // after the loop.
      py::check_no_error();
    }
  }
  py::check_no_error();
  return out;
}

// fields_from_py records a text error in f instead of raising it, and it is raised here before the
// bag is built.
nb::object chunk_text_bag(nb::handle chunk) {
  py::kind_arg(chunk.ptr(), py::Kind::Dict, "_get_chunk_text_bag", "chunk");
  code::ChunkFields f;
  fields_from_py(chunk.ptr(), f);
  if (f.text_error.type != code::Error::Type::None) py::raise_gather_error(f.text_error);
  return text_set(code::stats_bag(f).items());
}

}  // namespace
}  // namespace orlith::chunkseek

namespace py = orlith::py;
using namespace orlith::chunkseek;

NB_MODULE(chunkseek, m) {
  // Its bodies live in the library, which makes and finds bound objects.
  orlith::py::share_nanobind_state();
  m.doc() = "Question search over an agent's cached code chunks.";
  static const std::pair<const char*, const char*> kImports[] = {
      {"norvane_mcp.orlith.embedding", "RemoteEmbeddingClient"},
      {"norvane_mcp.orlith_coding.coding_store", "CodingContextStore"},
      {"norvane_mcp.orlith_coding.chunkvault", "Chunkvault"},
      {"norvane_mcp.orlith_coding.outlinetree", "retrieve_path"},
  };
  // Imported once at load, each name is bound as a module attribute.
  for (const auto& [mod, name] : kImports) m.attr(name) = py::as_result(py::import_attr(mod, name));

  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(kModule);
  // The stop words and broad-intent signals are exposed as Python sets, built once when the module
  // loads.
  m.attr("_STOP_WORDS") = words_set(code::stop_words());
  m.attr("_BROAD_INTENT_SIGNALS") = words_set(code::broad_signals());

  // dynamic_attr is needed because init stores store, embedvault and embedding_client on the
  // instance.
  nb::class_<Seeker> cls(m, "Chunkseek", nb::dynamic_attr(),
                         "Ranks an agent's cached code chunks for a natural-language question.");
  cls.def("__init__", &init, nb::arg("store").none(), nb::arg("embedvault").none(),
          nb::arg("embedding_client").none() = nb::none(),
          nb::sig("def __init__(self, store: object, embedvault: object, embedding_client: object | None = "
                  "None) -> None"),
          "A question search over a code-context store and the chunk vector index (Chunkvault) that "
          "ingestion filled; without embedding_client it embeds through the index's client.")
      .def(
          "search",
          [](Self s, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle hybrid_alpha,
             nb::handle file_paths_filter) {
            // Both the Python object (for its attributes) and the Seeker (its per-agent corpora
            // and vector caches) are passed. Repeated searches on the same object therefore share
            // those caches.
            return search(s.h.ptr(), *s.p, agent_id.ptr(), query.ptr(), top_k.ptr(), hybrid_alpha.ptr(),
                          file_paths_filter.ptr());
          },
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none() = 5,
          nb::arg("hybrid_alpha").none() = 0.55, nb::arg("file_paths_filter").none() = nb::none(),
          nb::sig("def search(self, agent_id: str, query: str, top_k: int = 5, hybrid_alpha: float = 0.55, "
                  "file_paths_filter: list[str] | None = None) -> dict"),
          "Ranks the agent's cached chunks for a natural-language question. Returns {\"status\": "
          "\"search_results\", \"query\", \"filter\", \"results\": [{\"file_path\", \"chunk\", \"score\"}, "
          "...], \"count\"}, best first. A file name in the question (\"in config.py\") becomes the filter.")
      .def_static("_decompose_compound", &decompose_compound, nb::arg("token").none())
      .def_static("_extract_line_numbers", &extract_line_numbers, nb::arg("query").none())
      .def(
          "_expand_concepts", [](Self s, nb::handle k) { return expand_concepts(s.h, k); },
          nb::arg("keywords").none())
      .def_static("_detect_query_intent", &detect_query_intent, nb::arg("query").none())
      .def(
          "_hybrid_search_chunks",
          [](Self s, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle alpha,
             nb::handle file_filter, nb::handle route_tokens, nb::handle file_paths_filter) {
            // hybrid_search is called without its last parameter, so whole stays null on this
            // path.
            return hybrid_search(s.h.ptr(), *s.p, agent_id.ptr(), query.ptr(), top_k.ptr(), alpha.ptr(),
                                 file_filter.ptr(), route_tokens.ptr(), file_paths_filter.ptr());
          },
          nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none(),
          nb::arg("alpha").none(), nb::arg("file_filter").none() = nb::none(),
          nb::arg("route_tokens").none() = nb::none(), nb::arg("file_paths_filter").none() = nb::none())
      .def_static("_get_chunk_text_bag", &chunk_text_bag, nb::arg("chunk").none());
  // These class attributes are built from the core tables once. expand_concepts reads them through
  // self.
  cls.attr("CONCEPT_MAP") = table(code::concept_map());
  cls.attr("SYNONYM_MAP") = table(code::synonym_map());
  // The type is recorded in module state so that the library can make and recognise Chunkseek
  // objects.
  state().seeker_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  orlith::py::enable_signatures(m.ptr());
}
