// norvane_mcp.orlith.embedding: the embedding client of both families and the
// compact vector type it hands out.
//
// The client and the vector live in the shared library
// (orlith/bound/vectors/embedding.hpp), where sibling modules reach them by
// direct calls; this module binds them.
//
// Vector objects hold float64 values in one C++ array. They expose that array
// through the buffer protocol (format "d", one dimension, C-contiguous,
// read-only), so other modules read them as a double* without building Python
// floats; tolist(), iteration, len(), indexing and equality give the same
// values as Python floats.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "orlith/core/vectors.hpp"
#include "orlith/engine/vectors/local_embedder.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/bound/vectors/embedding.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/ref.hpp"
#include "orlith/bound/vectors/embedding_model.hpp"

namespace nb = nanobind;
using orlith::py::Ref;

namespace orlith::embedding {

namespace {

// --- buffer protocol ------------------------------------------------------

int vector_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Vector is read-only");
    view->obj = nullptr;
    return -1;
  }
  if (!nb::inst_ready(nb::handle(self))) {
    PyErr_SetString(PyExc_BufferError, "Vector is not initialised");
    view->obj = nullptr;
    return -1;
  }
  Vector& v = *nb::inst_ptr<Vector>(nb::handle(self));
  view->obj = self;
  Py_INCREF(self);
  view->buf = const_cast<double*>(v.data());
  view->len = static_cast<Py_ssize_t>(v.values.size() * sizeof(double));
  view->readonly = 1;
  view->itemsize = sizeof(double);
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) ? &v.shape : nullptr;
  view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? &v.stride : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void vector_releasebuffer(PyObject*, Py_buffer*) {}

PyType_Slot vector_slots[] = {
    {Py_bf_getbuffer, (void*)vector_getbuffer},
    {Py_bf_releasebuffer, (void*)vector_releasebuffer},
    {0, nullptr},
};

// --- reading any vector-like value ----------------------------------------

bool element_to_double(PyObject* item, double& out) {
  if (PyFloat_CheckExact(item)) {
    out = PyFloat_AS_DOUBLE(item);
    return true;
  }
  if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) || item == Py_None) {
    PyErr_Format(PyExc_TypeError, "vector elements must be numbers, not %.200s", Py_TYPE(item)->tp_name);
    return false;
  }
  double d = PyFloat_AsDouble(item);
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "vector elements must be numbers, not %.200s", Py_TYPE(item)->tp_name);
    }
    return false;
  }
  out = d;
  return true;
}

bool tuple_to_doubles(PyObject* tup, std::vector<double>& out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tup);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!element_to_double(PyTuple_GET_ITEM(tup, i), out[static_cast<size_t>(i)])) return false;
  return true;
}

// Any sequence or iterable of real numbers. A list is read in place, its
// length re-read at every step and each element held while it is converted,
// since an element's __float__ may change the list.
bool sequence_to_doubles(PyObject* seq_like, std::vector<double>& out) {
  if (PyTuple_Check(seq_like)) return tuple_to_doubles(seq_like, out);
  if (PyList_Check(seq_like)) {
    out.clear();
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq_like)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq_like); ++i) {
      PyObject* item = PyList_GET_ITEM(seq_like, i);
      double d;
      if (PyFloat_CheckExact(item)) {
        d = PyFloat_AS_DOUBLE(item);
      } else {
        Ref hold = Ref::borrow(item);
        if (!element_to_double(item, d)) return false;
      }
      out.push_back(d);
    }
    return true;
  }
  Ref tup = Ref::steal(PySequence_Tuple(seq_like));
  if (!tup) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "expected a vector of numbers, not %.200s", Py_TYPE(seq_like)->tp_name);
    }
    return false;
  }
  return tuple_to_doubles(tup.get(), out);
}

// A contiguous one-dimensional float64 buffer, copied.
// Returns 1 when read, 0 when `o` offers no such buffer, -1 on error.
int buffer_to_doubles(PyObject* o, std::vector<double>& out) {
  if (!PyObject_CheckBuffer(o)) return 0;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return 0;
  }
  const char* fmt = view.format ? view.format : "B";
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  const bool ok = view.ndim == 1 && view.itemsize == sizeof(double) && std::strcmp(fmt, "d") == 0;
  if (ok) {
    const size_t n = static_cast<size_t>(view.len) / sizeof(double);
    out.resize(n);
    if (n) std::memcpy(out.data(), view.buf, n * sizeof(double));
  }
  PyBuffer_Release(&view);
  return ok ? 1 : 0;
}

// Reads a vector: our Vector (no copy), a float64 buffer, an object whose
// tolist() gives a sequence, or any sequence/iterable of real numbers.
// `ptr`/`n` point either into the Vector or into `tmp`; `keep` holds what
// keeps that memory alive.
bool read_vector(PyObject* o, std::vector<double>& tmp, const double*& ptr, size_t& n, Ref& keep) {
  if (const Vector* v = as_vector(o)) {
    keep = Ref::borrow(o);
    ptr = v->data();
    n = v->values.size();
    return true;
  }
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || o == Py_None) {
    PyErr_Format(PyExc_TypeError, "expected a vector of numbers, not %.200s", Py_TYPE(o)->tp_name);
    return false;
  }
  if (!PyList_Check(o) && !PyTuple_Check(o)) {
    int r = buffer_to_doubles(o, tmp);
    if (r < 0) return false;
    if (r == 0) {
      Ref tolist = Ref::steal(PyObject_GetAttrString(o, "tolist"));
      if (tolist) {
        Ref lst = Ref::steal(PyObject_CallNoArgs(tolist.get()));
        if (!lst) return false;
        if (PyUnicode_Check(lst.get()) || PyBytes_Check(lst.get())) {
          PyErr_SetString(PyExc_TypeError, "tolist() must give a sequence of numbers");
          return false;
        }
        if (!sequence_to_doubles(lst.get(), tmp)) return false;
      } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        if (!sequence_to_doubles(o, tmp)) return false;
      }
    }
  } else if (!sequence_to_doubles(o, tmp)) {
    return false;
  }
  ptr = tmp.data();
  n = tmp.size();
  return true;
}

struct VecArg {
  std::vector<double> tmp;
  const double* ptr = nullptr;
  size_t n = 0;
  Ref keep;
  bool read(PyObject* o) { return read_vector(o, tmp, ptr, n, keep); }
};

bool same_length(const VecArg& a, const VecArg& b) {
  if (a.n == b.n) return true;
  PyErr_Format(PyExc_ValueError, "vectors differ in length (%zu and %zu)", a.n, b.n);
  return false;
}

nb::object float_list(const double* p, size_t n) {
  orlith::py::Ref lst = orlith::py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(lst.get(), static_cast<Py_ssize_t>(i), orlith::py::check(PyFloat_FromDouble(p[i])));
  return orlith::py::as_result(std::move(lst));
}

// --- vector functions -----------------------------------------------------

double cosine_of(nb::handle a, nb::handle b) {
  VecArg va, vb;
  orlith::py::check(va.read(a.ptr()) && vb.read(b.ptr()) && same_length(va, vb));
  return orlith::vec::cosine(va.ptr, vb.ptr, va.n);
}

nb::object create_vector(nb::handle values) {
  VecArg v;
  orlith::py::check(v.read(values.ptr()));
  if (v.keep) return make_vector(std::vector<double>(v.ptr, v.ptr + v.n));
  return make_vector(std::move(v.tmp));
}

nb::object zeros_vector(nb::handle n_obj) {
  std::int64_t n = orlith::py::int_arg(n_obj, "zeros_vector", "n");
  if (n < 0) orlith::py::raise_value("zeros_vector() size must not be negative");
  if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 40)) throw std::bad_alloc();
  return make_vector(std::vector<double>(static_cast<size_t>(n), 0.0));
}

double vector_norm(nb::handle v_obj) {
  VecArg v;
  orlith::py::check(v.read(v_obj.ptr()));
  return orlith::vec::norm(v.ptr, v.n);
}

double vector_dot(nb::handle a, nb::handle b) {
  VecArg va, vb;
  orlith::py::check(va.read(a.ptr()) && vb.read(b.ptr()) && same_length(va, vb));
  return orlith::vec::dot(va.ptr, vb.ptr, va.n);
}

nb::object cache_path_arg(nb::handle p) {
  if (p.is_none() || PyUnicode_Check(p.ptr())) return nb::borrow(p);
  Ref fs = Ref::steal(PyOS_FSPath(p.ptr()));
  if (!fs) {
    PyErr_Clear();
    orlith::py::raise_type("cache_path must be str, a path or None, not " + orlith::py::type_name(p.ptr()));
  }
  return nb::steal(fs.release());
}

// A client on the sentence model, or on the hashing embedder when `hashing`
// is true or the model cannot be used.
// `threads`: None (the model's default) or a whole number from 1 to
// kMaxThreads.
EmbeddingClient make_client(nb::handle cache_path, nb::handle hashing, nb::handle threads, const char* func) {
  bool want_hashing = false;
  want_hashing = orlith::py::truth(hashing.ptr());
  unsigned count = 0;
  if (!threads.is_none()) {
    PyObject* o = threads.ptr();
    if (PyBool_Check(o) || !PyIndex_Check(o))
      orlith::py::raise_type(std::string(func) + "() argument 'threads' must be int or None, not " +
                             orlith::py::type_name(o));
    Ref index = orlith::py::own(PyNumber_Index(o));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) orlith::py::raise_pending();
    if (overflow || n < 1 || n > static_cast<long long>(kMaxThreads)) {
      Ref text = orlith::py::own(PyObject_Repr(index.get()));
      orlith::py::raise_value(std::string(func) + "() threads must be from 1 to " +
                              std::to_string(kMaxThreads) + ", not " + orlith::py::text(text.get()));
    }
    count = static_cast<unsigned>(n);
  }
  return EmbeddingClient(cache_path_arg(cache_path), want_hashing, count);
}

}  // namespace
}  // namespace orlith::embedding

using namespace orlith::embedding;

NB_MODULE(embedding, m) {
  orlith::py::share_nanobind_state();
  m.doc() =
      "Embedding client: the sentence model all-MiniLM-L6-v2 run on this machine (a "
      "feature-hashing embedder when it cannot be used), and the compact float64 vector "
      "type it returns.";

  nb::class_<Vector> vec_cls(m, "Vector", nb::type_slots(vector_slots),
                             "An immutable float64 vector (buffer format \"d\").");
  vec_cls
      .def(
          "tolist", [](const Vector& v) { return float_list(v.data(), v.values.size()); },
          nb::sig("def tolist(self) -> list[float]"), "Returns the vector's values as a list of floats.")
      .def(
          "__len__", [](const Vector& v) { return v.values.size(); }, nb::sig("def __len__(self) -> int"),
          "Returns the number of values.")
      .def(
          "__getitem__",
          [](const Vector& v, nb::handle key) -> nb::object {
            const Py_ssize_t len = static_cast<Py_ssize_t>(v.values.size());
            if (PySlice_Check(key.ptr())) {
              Py_ssize_t start, stop, step;
              orlith::py::check_int(PySlice_Unpack(key.ptr(), &start, &stop, &step));
              Py_ssize_t count = PySlice_AdjustIndices(len, &start, &stop, step);
              std::vector<double> out;
              out.reserve(static_cast<size_t>(count));
              for (Py_ssize_t i = 0, j = start; i < count; ++i, j += step)
                out.push_back(v.values[static_cast<size_t>(j)]);
              return make_vector(std::move(out));
            }
            Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
            if (i == -1 && PyErr_Occurred()) {
              if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                orlith::py::raise_type("Vector indices must be integers or slices, not " +
                                       orlith::py::type_name(key.ptr()));
              }
              orlith::py::raise_pending();
            }
            if (i < 0) i += len;
            if (i < 0 || i >= len) orlith::py::raise(PyExc_IndexError, "Vector index out of range");
            return orlith::py::as_result(PyFloat_FromDouble(v.values[static_cast<size_t>(i)]));
          },
          nb::arg("key").none(), nb::sig("def __getitem__(self, key: int | slice) -> float | Vector"),
          "Returns the value at an index (negative counts from the end), or a new Vector for a slice.")
      .def(
          "__iter__",
          [](const Vector& v) {
            nb::object lst = float_list(v.data(), v.values.size());
            return orlith::py::as_result(PyObject_GetIter(lst.ptr()));
          },
          nb::sig("def __iter__(self) -> collections.abc.Iterator[float]"),
          "Iterates over the values as floats.")
      .def(
          "__eq__",
          [](const Vector& a, nb::handle other) -> nb::object {
            if (!as_vector(other.ptr()) && !PyList_Check(other.ptr()) && !PyTuple_Check(other.ptr()))
              return nb::borrow(Py_NotImplemented);
            VecArg b;
            if (!b.read(other.ptr())) {
              if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                return nb::borrow(Py_False);
              }
              orlith::py::raise_pending();
            }
            if (b.n != a.values.size()) return nb::borrow(Py_False);
            for (size_t i = 0; i < b.n; ++i)
              if (!(a.values[i] == b.ptr[i])) return nb::borrow(Py_False);
            return nb::borrow(Py_True);
          },
          nb::arg("other").none(), nb::sig("def __eq__(self, other: object) -> bool"),
          "Returns whether other (a Vector, list or tuple) holds the same values; NotImplemented for other "
          "kinds.")
      .def(
          "__repr__",
          [](const Vector& v) {
            std::string s = "Vector([";
            for (size_t i = 0; i < v.values.size(); ++i) {
              if (i) s += ", ";
              char* r = PyOS_double_to_string(v.values[i], 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
              orlith::py::check(r);
              s += r;
              PyMem_Free(r);
            }
            s += "])";
            return s;
          },
          nb::sig("def __repr__(self) -> str"), "Returns \"Vector([...])\" with each value's repr().");
  vec_cls.attr("__hash__") = nb::none();
  attach_module(m.ptr(), reinterpret_cast<PyTypeObject*>(vec_cls.ptr()));
  nb::class_<EmbeddingClient>(m, "RemoteEmbeddingClient", nb::dynamic_attr(),
                              "Embedding client. Texts are embedded on this machine by the "
                              "sentence model all-MiniLM-L6-v2 (or, with hashing=True or when "
                              "the model cannot be used, by a feature-hashing embedder); "
                              "vectors are cached per text in _cache.")
      .def(
          "__init__",
          [](EmbeddingClient* self, nb::handle cache_path, nb::handle hashing, nb::handle threads) {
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
          "dimension", [](const EmbeddingClient&) { return orlith::embedding::kDimension; },
          nb::sig("def dimension(self) -> int"), "The length of every vector the client returns (384).")
      .def_prop_ro(
          "model", [](const EmbeddingClient& c) { return std::string(c.model_name()); },
          nb::sig("def model(self) -> str"), "The embedder in use: \"all-MiniLM-L6-v2\" or \"hashing\".")
      .def(
          "get_stats",
          [](const EmbeddingClient& c) {
            nb::dict d;
            d["model"] = c.model_name();
            d["dimension"] = orlith::embedding::kDimension;
            if (c.use_model)
              d["max_word_pieces"] = orlith::embedding::kMaxWordPieces;
            else
              d["max_word_pieces"] = nb::none();
            if (c.fallback.empty())
              d["fallback_reason"] = nb::none();
            else
              d["fallback_reason"] = c.fallback;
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
            if (!PyDict_Check(d.ptr()))
              orlith::py::raise_type("_cache must be a dict, not " + orlith::py::type_name(d.ptr()));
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

  m.def(
      "get_embedding_client",
      [](nb::handle cache_path, nb::handle hashing, nb::handle threads) {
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
  m.attr("HAS_NUMPY") = false;
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
