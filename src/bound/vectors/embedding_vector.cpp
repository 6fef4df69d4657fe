/*
 * Lets Python read a Vector's values as a read-only float64 buffer through type slots, and turns
 * any vector-like Python value (a Vector, list, tuple, float64 buffer, object with tolist, or
 * other iterable) into doubles for the Vector methods and the vector functions. VecArg is the
 * common entry point. It either points into an existing Vector, which it keeps referenced, or into
 * its own copy. Failures surface as Python exceptions raised through py helpers, and a wrong type
 * becomes a TypeError naming that type. make_client checks the client's constructor arguments
 * before building it.
 */
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/embedding_bind.hpp"
#include "orlith/bound/vectors/embedding_model.hpp"
#include "orlith/core/vectors.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/ref.hpp"

namespace nb = nanobind;

namespace orlith::embedding {

namespace {

// --- buffer protocol ------------------------------------------------------

int vector_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  // The view exposes the Vector's own storage with no copy, so writable requests are refused; the
  // buffer protocol expects view->obj to be null on failure.
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Vector is read-only");
    view->obj = nullptr;
    return -1;
  }
  // Refuses an instance whose C++ object is not yet constructed.
  if (!nb::inst_ready(nb::handle(self))) {
    PyErr_SetString(PyExc_BufferError, "Vector is not initialised");
    view->obj = nullptr;
    return -1;
  }
  Vector& v = *nb::inst_ptr<Vector>(nb::handle(self));
  // The view holds a reference to self, so the storage outlives the view; PyBuffer_Release drops
  // that reference.
  view->obj = self;
  Py_INCREF(self);
  view->buf = const_cast<double*>(v.data());
  // Length is in bytes: for example, 3 values give 24.
  view->len = static_cast<Py_ssize_t>(v.values.size() * sizeof(double));
  view->readonly = 1;
  view->itemsize = sizeof(double);
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
  view->ndim = 1;
  // shape and stride point at fields of the Vector itself. PyBUF_STRIDES includes the PyBUF_ND
  // bit, hence the full-mask test.
  view->shape = (flags & PyBUF_ND) ? &v.shape : nullptr;
  view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? &v.stride : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// Nothing to free: getbuffer allocated nothing, and Python drops view->obj itself.
void vector_releasebuffer(PyObject*, Py_buffer*) {}

PyType_Slot slots[] = {
    {Py_bf_getbuffer, (void*)vector_getbuffer},
    {Py_bf_releasebuffer, (void*)vector_releasebuffer},
    {0, nullptr},
};

// --- reading any vector-like value ----------------------------------------

// TypeError(`format` % type(o).__name__), the type's name cut at 200 bytes.
[[noreturn]] void raise_not_numbers(const char* format, PyObject* o) {
  // raise_pending turns the error just set into a C++ exception, so the function never returns.
  PyErr_Format(PyExc_TypeError, format, Py_TYPE(o)->tp_name);
  py::raise_pending();
}

double element_to_double(PyObject* item) {
  // Exact floats skip the conversion and its error check.
  if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
  if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) || item == Py_None)
    raise_not_numbers("vector elements must be numbers, not %.200s", item);
  const double d = PyFloat_AsDouble(item);
  // -1.0 is a valid result, so it signals failure only with an error pending. A TypeError is
  // reworded with the element's type, while others (such as OverflowError from a huge int) pass
  // through unchanged.
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_not_numbers("vector elements must be numbers, not %.200s", item);
    }
    py::raise_pending();
  }
  return d;
}

void tuple_to_doubles(PyObject* tup, std::vector<double>& out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(tup);
  // A tuple's size is fixed, so the output is sized once and then filled.
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] = element_to_double(PyTuple_GET_ITEM(tup, i));
}

// Any sequence or iterable of real numbers. A list is read in place, its
// length re-read at every step and each element held while it is converted,
// since an element's __float__ may change the list.
void sequence_to_doubles(PyObject* seq_like, std::vector<double>& out) {
  if (PyTuple_Check(seq_like)) return tuple_to_doubles(seq_like, out);
  if (PyList_Check(seq_like)) {
    out.clear();
    // Only a hint: the loop condition re-reads the size on each step.
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(seq_like)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq_like); ++i) {
      PyObject* item = PyList_GET_ITEM(seq_like, i);
      double d;
      if (PyFloat_CheckExact(item)) {
        d = PyFloat_AS_DOUBLE(item);
      } else {
        // Keeps the element alive if its __float__ removes it from the list.
        nb::object hold = nb::borrow(item);
        d = element_to_double(item);
      }
      out.push_back(d);
    }
    return;
  }
  // Materialises any other iterable. If it is not iterable, the TypeError is reworded with the
  // argument's type.
  nb::object tup = nb::steal(PySequence_Tuple(seq_like));
  if (!tup) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_not_numbers("expected a vector of numbers, not %.200s", seq_like);
    }
    py::raise_pending();
  }
  tuple_to_doubles(tup.ptr(), out);
}

// A contiguous one-dimensional float64 buffer, copied. False when `o`
// offers no such buffer.
bool buffer_to_doubles(PyObject* o, std::vector<double>& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  // A buffer without a format holds unsigned bytes.
  const char* fmt = view.format ? view.format : "B";
  // Skips the '@', '=' and '<' prefixes so that "<d" compares as "d"; any other format fails
  // below.
  if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;
  // A float32 array fails the itemsize test, and a 2-D array fails the ndim test.
  const bool ok = view.ndim == 1 && view.itemsize == sizeof(double) && std::strcmp(fmt, "d") == 0;
  if (ok) {
    const size_t n = static_cast<size_t>(view.len) / sizeof(double);
    out.resize(n);
    if (n) std::memcpy(out.data(), view.buf, n * sizeof(double));
  }
  // The view is released whether or not it was accepted.
  PyBuffer_Release(&view);
  return ok;
}

// A vector-like argument: `ptr`/`n` point either into the Vector (held by
// `keep`, no copy) or into `tmp`.
struct VecArg {
  // Owns the converted values when the argument is not a Vector.
  std::vector<double> tmp;
  const double* ptr = nullptr;
  size_t n = 0;
  // Non-null only when ptr points into a Vector, which this keeps alive.
  nb::object keep;

  explicit VecArg(PyObject* o) {
    if (const Vector* v = as_vector(o)) {
      keep = nb::borrow(o);
      ptr = v->data();
      n = v->values.size();
      return;
    }
    // Strings, bytes and None would otherwise be iterated element by element.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || o == Py_None)
      raise_not_numbers("expected a vector of numbers, not %.200s", o);
    if (PyList_Check(o) || PyTuple_Check(o)) {
      sequence_to_doubles(o, tmp);
    } else if (!buffer_to_doubles(o, tmp)) {
      if (nb::object tolist = nb::steal(PyObject_GetAttrString(o, "tolist"))) {
        nb::object lst = py::own(PyObject_CallNoArgs(tolist.ptr()));
        // A string from tolist() would otherwise be read as characters.
        if (PyUnicode_Check(lst.ptr()) || PyBytes_Check(lst.ptr()))
          py::raise_type("tolist() must give a sequence of numbers");
        sequence_to_doubles(lst.ptr(), tmp);
      } else {
        // Only a missing tolist falls back to iteration; any other error from the lookup
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
        PyErr_Clear();
        sequence_to_doubles(o, tmp);
      }
    }
    ptr = tmp.data();
    n = tmp.size();
  }
};

void same_length(const VecArg& a, const VecArg& b) {
  // For example, lengths 3 and 4 give "vectors differ in length (3 and 4)".
  if (a.n != b.n)
    py::raise_value("vectors differ in length (" + std::to_string(a.n) + " and " + std::to_string(b.n) + ")");
}

nb::object float_list(const double* p, size_t n) {
  nb::object lst = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(lst.ptr(), static_cast<Py_ssize_t>(i), py::check(PyFloat_FromDouble(p[i])));
  return py::as_result(std::move(lst));
}

}  // namespace

PyType_Slot* vector_slots() noexcept { return slots; }

// --- Vector methods -------------------------------------------------------

nb::object vector_tolist(const Vector& v) { return float_list(v.data(), v.values.size()); }

nb::object vector_item(const Vector& v, nb::handle key) {
  const Py_ssize_t len = static_cast<Py_ssize_t>(v.values.size());
  if (PySlice_Check(key.ptr())) {
    Py_ssize_t start, stop, step;
    py::check_int(PySlice_Unpack(key.ptr(), &start, &stop, &step));
    // Clamps the bounds and counts the items. For example, length 5 with [::-2] gives start 4,
    // step -2 and count 3, so it picks 4, 2 and 0.
    Py_ssize_t count = PySlice_AdjustIndices(len, &start, &stop, step);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0, j = start; i < count; ++i, j += step)
      out.push_back(v.values[static_cast<size_t>(j)]);
    return make_vector(std::move(out));
  }
  // An int too large for Py_ssize_t raises IndexError rather than OverflowError.
  Py_ssize_t i = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      py::raise_type("Vector indices must be integers or slices, not " + py::type_name(key.ptr()));
    }
    py::raise_pending();
  }
  // Negative indices count from the end: -1 on length 3 gives 2.
  if (i < 0) i += len;
  if (i < 0 || i >= len) py::raise(PyExc_IndexError, "Vector index out of range");
  return py::as_result(PyFloat_FromDouble(v.values[static_cast<size_t>(i)]));
}

nb::object vector_iter(const Vector& v) {
  // Iterates a snapshot list, not the Vector itself.
  nb::object lst = vector_tolist(v);
  return py::as_result(PyObject_GetIter(lst.ptr()));
}

nb::object vector_equals(const Vector& a, nb::handle other) {
  // Other types get NotImplemented, so Python can try the reflected comparison; lists and tuples
  // compare by value.
  if (!as_vector(other.ptr()) && !PyList_Check(other.ptr()) && !PyTuple_Check(other.ptr()))
    return nb::borrow(Py_NotImplemented);
  std::optional<VecArg> b;
  try {
    b.emplace(other.ptr());
  } catch (nb::python_error& e) {
    // A list or tuple holding non-numbers compares unequal instead of raising.
    if (e.matches(PyExc_TypeError)) return nb::borrow(Py_False);
    throw;
  }
  if (b->n != a.values.size()) return nb::borrow(Py_False);
  for (size_t i = 0; i < b->n; ++i)
    if (!(a.values[i] == b->ptr[i])) return nb::borrow(Py_False);
  return nb::borrow(Py_True);
}

std::string vector_repr(const Vector& v) {
  std::string s = "Vector([";
  for (size_t i = 0; i < v.values.size(); ++i) {
    if (i) s += ", ";
    // 'r' gives the shortest round-tripping text, and ADD_DOT_0 turns 1 into "1.0". The string
    // comes from PyMem and is freed below.
    char* r = PyOS_double_to_string(v.values[i], 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    py::check(r != nullptr);
    s += r;
    PyMem_Free(r);
  }
  s += "])";
  return s;
}

// --- vector functions -----------------------------------------------------

double cosine_of(nb::handle a, nb::handle b) {
  VecArg va(a.ptr()), vb(b.ptr());
  same_length(va, vb);
  return vec::cosine(va.ptr, vb.ptr, va.n);
}

nb::object create_vector(nb::handle values) {
  VecArg v(values.ptr());
  // ptr points into another Vector, so its values must be copied; otherwise the temporary buffer
  // is moved in.
  if (v.keep) return make_vector(std::vector<double>(v.ptr, v.ptr + v.n));
  return make_vector(std::move(v.tmp));
}

nb::object zeros_vector(nb::handle n_obj) {
  const std::int64_t n = py::int_arg(n_obj, "zeros_vector", "n");
  if (n < 0) py::raise_value("zeros_vector() size must not be negative");
  // A size above 2^40 elements is reported as an allocation failure before any allocation.
  if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 40)) throw std::bad_alloc();
  return make_vector(std::vector<double>(static_cast<size_t>(n), 0.0));
}

double vector_norm(nb::handle v_obj) {
  VecArg v(v_obj.ptr());
  return vec::norm(v.ptr, v.n);
}

double vector_dot(nb::handle a, nb::handle b) {
  VecArg va(a.ptr()), vb(b.ptr());
  same_length(va, vb);
  return vec::dot(va.ptr, vb.ptr, va.n);
}

// --- the client's constructor arguments -----------------------------------

namespace {

nb::object cache_path_arg(nb::handle p) {
  // None and str pass unchanged; other values go through os.fspath, which may also give bytes.
  if (p.is_none() || PyUnicode_Check(p.ptr())) return nb::borrow(p);
  nb::object fs = nb::steal(PyOS_FSPath(p.ptr()));
  if (!fs) {
    PyErr_Clear();
    py::raise_type("cache_path must be str, a path or None, not " + py::type_name(p.ptr()));
  }
  return fs;
}

}  // namespace

EmbeddingClient make_client(nb::handle cache_path, nb::handle hashing, nb::handle threads, const char* func) {
  // Any truthy value enables hashing.
  const bool want_hashing = py::truth(hashing.ptr());
  unsigned count = 0;
  if (!threads.is_none()) {
    PyObject* o = threads.ptr();
    // bool is rejected even though it subclasses int.
    if (PyBool_Check(o) || !PyIndex_Check(o))
      py::raise_type(std::string(func) + "() argument 'threads' must be int or None, not " +
                     py::type_name(o));
    nb::object index = py::own(PyNumber_Index(o));
    int overflow = 0;
    // A huge int sets overflow instead of raising, so it falls into the range error below.
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) py::raise_pending();
    // For example, threads=0 gives "...() threads must be from 1 to <kMaxThreads>, not 0".
    if (overflow || n < 1 || n > static_cast<long long>(kMaxThreads)) {
      nb::object text = py::own(PyObject_Repr(index.ptr()));
      py::raise_value(std::string(func) + "() threads must be from 1 to " + std::to_string(kMaxThreads) +
                      ", not " + py::text(text.ptr()));
    }
    count = static_cast<unsigned>(n);
  }
  // A count of 0 stands for threads=None.
  return EmbeddingClient(cache_path_arg(cache_path), want_hashing, count);
}

bool float64_buffer(PyObject* o, std::vector<double>& out) { return buffer_to_doubles(o, out); }

}  // namespace orlith::embedding
