// The embedding client of both families and the compact vector type it hands
// out, in the shared library: the embedding module binds them
// (RemoteEmbeddingClient, Vector), and a sibling reaches a client through
// its road (embedding_road.hpp), which calls this C++ directly when the
// client is the package's own with nothing replaced:
//
//   vector = embedding::ClientRoad(client, {"embed"}).embed(text);
//
// The client embeds with the sentence model (orlith/bound/vectors/embedding_model.hpp)
// and falls back to the hashing embedder (orlith/engine/vectors/local_embedder.hpp)
// when the model cannot be used, saying why once per process; a client made
// with hashing=True uses the hashing embedder from the start. Vectors are
// cached per text in a dict (the client's _cache, which a host may read or
// replace): the most recently used kCacheEntries texts of at most
// kCacheTextBytes, the oldest first.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace embedding {

// float64 values in one C++ array; the bound type offers them through the
// buffer protocol (format "d").
struct Vector {
  std::vector<double> values;
  Py_ssize_t shape = 0;
  Py_ssize_t stride = sizeof(double);

  explicit Vector(std::vector<double> v) : values(std::move(v)) {
    shape = static_cast<Py_ssize_t>(values.size());
  }
  const double* data() const noexcept {
    static const double empty = 0.0;
    return values.empty() ? &empty : values.data();
  }
};

// The vector bound by the embedding module when it loaded, or null (then no
// object is one of ours).
PyTypeObject* vector_type() noexcept;
// The Vector inside `o` when it is an initialised Vector (one made by
// Vector.__new__ alone holds nothing), else null.
const Vector* as_vector(PyObject* o) noexcept;
// A new Vector object holding `values`.
nanobind::object make_vector(std::vector<double> values);

// The query cache's bounds: at most kCacheEntries texts, and only texts
// whose characters take at most kCacheTextBytes (8,192 ASCII characters,
// fewer wider ones), so the keys hold at most 32 MiB whatever the texts. A
// longer text is embedded again each time (only its first word pieces are
// read, so that costs about what a short text does) and gives equal values.
inline constexpr Py_ssize_t kCacheEntries = 4096;
inline constexpr Py_ssize_t kCacheTextBytes = 8192;

struct EmbeddingClient {
  nanobind::object cache_path;  // as the host gave it (os.fspath applied), or None
  nanobind::dict cache;         // text -> Vector, oldest first
  // The sentence model is used (else the hashing embedder).
  bool use_model = false;
  // The threads the model runs each batch on (1: the caller's alone).
  unsigned threads = 1;
  // Why the sentence model is not used (empty when it is, or when the
  // hashing embedder was asked for).
  std::string fallback;

  // A client on the sentence model, run on `threads` threads (0: the
  // model's default, default_threads()), or on the hashing embedder when
  // `hashing` is true or the model cannot be used. GIL held; throws
  // nanobind::python_error.
  EmbeddingClient(nanobind::object cache_path, bool hashing, unsigned threads = 0);

  // embed(text): the Vector of one text (the cached object when cached).
  // A text that is no str raises TypeError as the method does.
  nanobind::object embed(PyObject* text);
  // embed_batch(texts): one Vector per text of a list (any iterable of str),
  // in input order; every text is checked before anything is embedded.
  nanobind::list embed_batch(PyObject* texts);

  // The values of embed(text) for UTF-8 text, and of embed_batch(texts).
  std::vector<double> embed_values(std::string_view utf8);
  std::vector<std::vector<double>> embed_values(const std::vector<std::string>& utf8);

  // "all-MiniLM-L6-v2" or "hashing".
  const char* model_name() const noexcept;
};

// The embedder a client makes vectors with, as the vector files record it
// (orlith/core/vector_file.hpp): the package's own client's model
// ("all-MiniLM-L6-v2" or "hashing"), a host client's `model` text; empty
// when the client names none (no such attribute, not a non-empty str, or the
// package's client with any of embed, embed_batch or model replaced: what it
// embeds with is then the host's). Never raises.
std::string embedder_of(PyObject* client);

// Called by the embedding module when it loads (after
// py::share_nanobind_state()): the module (the sentence model's vocabulary
// travels beside its file) and its Vector type.
void attach_module(PyObject* module, PyTypeObject* vector_type) noexcept;

}  // namespace embedding
}  // namespace orlith
