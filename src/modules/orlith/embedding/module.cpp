// norvane_mcp.orlith.embedding: the embedding client of both families and the
// compact vector type it hands out.
//
// The client and the vector live in the shared library
// (orlith/bound/vectors/embedding.hpp), where sibling modules reach them by
// direct calls, and so do the vector's methods and the vector functions
// (orlith/bound/vectors/embedding_bind.hpp); this module binds them.
//
// Vector objects hold float64 values in one C++ array. They expose that array
// through the buffer protocol (format "d", one dimension, C-contiguous,
// read-only), so other modules read them as a double* without building Python
// floats; tolist(), iteration, len(), indexing and equality give the same
// values as Python floats.
#include <Python.h>

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "orlith/bound/vectors/embedding.hpp"
#include "orlith/bound/vectors/embedding_bind.hpp"
#include "orlith/bound/vectors/embedding_model.hpp"
#include "orlith/engine/vectors/local_embedder.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"

namespace nb = nanobind;

using namespace orlith::embedding;

// Registers the Vector type, the RemoteEmbeddingClient class and the vector helper functions of
// the embedding module. The work is done by the shared-library functions it binds; this init
// supplies names, argument rules, signatures and docstrings. The Vector type is created with the
// slots from vector_slots() and then passed, with the module, to attach_module. The client
// constructor and get_embedding_client both build their client through make_client from the same
// three arguments, each passing its own name.
NB_MODULE(embedding, m) {
  orlith::py::share_nanobind_state();
  m.doc() =
      "Embedding client: the sentence model all-MiniLM-L6-v2 run on this machine (a "
      "feature-hashing embedder when it cannot be used), and the compact float64 vector "
      "type it returns.";

  // nanobind installs type slots only when it creates the type, so the slots from vector_slots()
  // must be given here and cannot be added afterwards.
  nb::class_<Vector> vec_cls(m, "Vector", nb::type_slots(vector_slots()),
                             "An immutable float64 vector (buffer format \"d\").");
  vec_cls
      .def("tolist", &vector_tolist, nb::sig("def tolist(self) -> list[float]"),
           "Returns the vector's values as a list of floats.")
      .def(
          "__len__", [](const Vector& v) { return v.values.size(); }, nb::sig("def __len__(self) -> int"),
          "Returns the number of values.")
      .def("__getitem__", &vector_item, nb::arg("key").none(),
           nb::sig("def __getitem__(self, key: int | slice) -> float | Vector"),
           "Returns the value at an index (negative counts from the end), or a new Vector for a slice.")
      .def("__iter__", &vector_iter, nb::sig("def __iter__(self) -> collections.abc.Iterator[float]"),
           "Iterates over the values as floats.")
      .def("__eq__", &vector_equals, nb::arg("other").none(),
           nb::sig("def __eq__(self, other: object) -> bool"),
           "Returns whether other (a Vector, list or tuple) holds the same values; NotImplemented for other "
           "kinds.")
      .def("__repr__", &vector_repr, nb::sig("def __repr__(self) -> str"),
           "Returns \"Vector([...])\" with each value's repr().");
  // Equality compares values, so an identity hash would let equal Vectors hash differently;
  // setting __hash__ to None makes them unhashable, as lists are.
  vec_cls.attr("__hash__") = nb::none();
  // attach_module receives the module and the Vector type once all of Vector's methods are bound.
  attach_module(m.ptr(), reinterpret_cast<PyTypeObject*>(vec_cls.ptr()));
  // dynamic_attr lets client instances carry attributes beyond the bound ones.
  nb::class_<EmbeddingClient>(m, "RemoteEmbeddingClient", nb::dynamic_attr(),
                              "Embedding client. Texts are embedded on this machine by the "
                              "sentence model all-MiniLM-L6-v2 (or, with hashing=True or when "
                              "the model cannot be used, by a feature-hashing embedder); "
                              "vectors are cached per text in _cache.")
      .def(
          "__init__",
          [](EmbeddingClient* self, nb::handle cache_path, nb::handle hashing, nb::handle threads) {
            // Placement new moves make_client's result into the storage nanobind set aside for
            // self; the name passed tells make_client which entry point is calling.
            new (self) EmbeddingClient(make_client(cache_path, hashing, threads, "RemoteEmbeddingClient"));
          },
          nb::arg("cache_path").none() = nb::none(), nb::kw_only(), nb::arg("hashing").none() = false,
          nb::arg("threads").none() = nb::none(),
          nb::sig("def __init__(self, cache_path: str | os.PathLike[str] | None = None, *, hashing: bool = "
                  "False, threads: int | None = None) -> None"),
          "An embedding client; hashing=True selects the feature-hashing embedder. threads is the number of "
          "threads the sentence model runs each batch on: 1 runs it on the calling thread alone; None (the "
          "default) takes the CPUs the process may run on (os.sched_getaffinity(0)), at most 4. The "
          "model's threads stay within the process's CPU set. cache_path is kept for callers that read it.")
      .def_prop_ro(
          "dimension", [](const EmbeddingClient&) { return orlith::vectors::kDimension; },
          nb::sig("def dimension(self) -> int"), "The length of every vector the client returns (384).")
      .def_prop_ro(
          "model", [](const EmbeddingClient& c) { return std::string(c.model_name()); },
          nb::sig("def model(self) -> str"), "The embedder in use: \"all-MiniLM-L6-v2\" or \"hashing\".")
      .def(
          "get_stats",
          [](const EmbeddingClient& c) {
            // Builds a new dict on every call from the client's current fields.
            nb::dict d;
            d["model"] = c.model_name();
            d["dimension"] = orlith::vectors::kDimension;
            // The word-piece cut applies only when the sentence model is in use; with the hashing
            // embedder it is reported as None.
            if (c.use_model)
              d["max_word_pieces"] = orlith::embedding::kMaxWordPieces;
            else
              d["max_word_pieces"] = nb::none();
            // An empty fallback string is reported as None.
            if (c.fallback.empty())
              d["fallback_reason"] = nb::none();
            else
              d["fallback_reason"] = c.fallback;
            // PyDict_GET_SIZE does no type check, and it relies on the _cache setter below
            // admitting only dicts.
            d["cache_size"] = PyDict_GET_SIZE(c.cache.ptr());
            d["cache_limit"] = kCacheEntries;
            return d;
          },
          nb::sig("def get_stats(self) -> dict[str, object]"),
          "The client's own statistics: which embedder it uses (and why the sentence model "
          "is not used, when it is not), the vector length, the word-piece cut and the "
          "query cache's size and bound.")
      .def_prop_ro(
          "cache_path", [](const EmbeddingClient& c) { return c.cache_path; },
          nb::sig("def cache_path(self) -> str | bytes | None"),
          "The cache_path the client was made with (a path as os.fspath gives it), or None.")
      .def_prop_rw(
          "_cache", [](const EmbeddingClient& c) { return c.cache; },
          [](EmbeddingClient& c, nb::handle d) {
            // Anything but a dict is refused with a message that names its type.
            if (!PyDict_Check(d.ptr()))
              orlith::py::raise_type("_cache must be a dict, not " + orlith::py::type_name(d.ptr()));
            // The dict object itself is stored, not a copy, so later changes made to it from
            // Python are seen by the client.
            c.cache = nb::borrow<nb::dict>(d);
          })
      .def(
          "embed", [](EmbeddingClient& c, nb::handle text) { return c.embed(text.ptr()); },
          nb::arg("text").none(), nb::sig("def embed(self, text: str) -> Vector"),
          "Embeds one text; the same vector object is returned for a cached text.")
      .def(
          "embed_batch", [](EmbeddingClient& c, nb::handle texts) { return c.embed_batch(texts.ptr()); },
          nb::arg("texts").none(), nb::sig("def embed_batch(self, texts: list[str]) -> list[Vector]"),
          "Embeds every text of a list; one vector per text, in input order.")
      .def(
          "cosine_similarity",
          [](const EmbeddingClient&, nb::handle a, nb::handle b) { return cosine_of(a, b); },
          nb::arg("a").none(), nb::arg("b").none(),
          nb::sig("def cosine_similarity(self, a: collections.abc.Sequence[float], b: "
                  "collections.abc.Sequence[float]) -> float"),
          "Returns the cosine of a and b: dot(a, b) / (sqrt(dot(a, a)) * sqrt(dot(b, b))), 0.0 when that "
          "product is zero.");

  // Each call builds a separate client through make_client, so two calls do not share a cache.
  m.def(
      "get_embedding_client",
      [](nb::handle cache_path, nb::handle hashing, nb::handle threads) {
        // rv_policy::move moves the temporary client into the new Python object instead of copying
        // it.
        return nb::cast(make_client(cache_path, hashing, threads, "get_embedding_client"),
                        nb::rv_policy::move);
      },
      nb::arg("cache_path").none() = nb::none(), nb::kw_only(), nb::arg("hashing").none() = false,
      nb::arg("threads").none() = nb::none(),
      nb::sig("def get_embedding_client(cache_path: str | os.PathLike[str] | None = None, *, hashing: bool = "
              "False, threads: int | None = None) -> RemoteEmbeddingClient"),
      "Returns a new embedding client (hashing=True: the hashing embedder; threads: the sentence model's "
      "threads, 1 for the calling thread alone, None for the CPUs the process may run on, at most 4).");
  m.def("create_vector", &create_vector, nb::arg("values").none(),
        nb::sig("def create_vector(values: collections.abc.Sequence[float]) -> Vector"),
        "Returns a float64 Vector holding the given numbers.");
  m.def("zeros_vector", &zeros_vector, nb::arg("n").none(), nb::sig("def zeros_vector(n: int) -> Vector"),
        "Returns a Vector of n zeros.");
  m.def("vector_norm", &vector_norm, nb::arg("v").none(),
        nb::sig("def vector_norm(v: collections.abc.Sequence[float]) -> float"),
        "Returns the vector's length, sqrt(dot(v, v)).");
  m.def(
      "vector_dot", &vector_dot, nb::arg("a").none(), nb::arg("b").none(),
      nb::sig(
          "def vector_dot(a: collections.abc.Sequence[float], b: collections.abc.Sequence[float]) -> float"),
      "Returns the dot product: the sum of a[i] * b[i], left to right.");
  // HAS_NUMPY is set to the constant False.
  m.attr("HAS_NUMPY") = false;
  orlith::py::enable_signatures(m.ptr());
}
