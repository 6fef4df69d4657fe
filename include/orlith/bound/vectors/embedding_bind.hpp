// What the embedding module binds beyond the client's own methods: the
// Vector's buffer slots and sequence methods, the vector functions, and the
// client's constructor arguments. Every function here needs the GIL and
// throws nb::python_error (the buffer slot excepted: a C API slot, it sets
// the error and returns -1).
//
// A vector-like argument is read as: a Vector (no copy), a contiguous
// one-dimensional float64 buffer, an object whose tolist() gives a
// sequence, or any sequence or iterable of real numbers; str, bytes,
// bytearray and None are refused with a TypeError.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/api.hpp"
#include "orlith/bound/vectors/embedding.hpp"

namespace ORLITH_API orlith {
namespace embedding {

// The slots the Vector type is made with (Py_bf_getbuffer: format "d", one
// dimension, C-contiguous, read-only).
PyType_Slot* vector_slots() noexcept;

// A contiguous one-dimensional float64 buffer of `o`, copied into `out`;
// false (no error set) when `o` offers no such buffer.
bool float64_buffer(PyObject* o, std::vector<double>& out);

// Vector methods.
nanobind::object vector_tolist(const Vector& v);
// v[key]: a float at an int index (negative from the end), a new Vector
// for a slice; IndexError / TypeError as a list gives them.
nanobind::object vector_item(const Vector& v, nanobind::handle key);
nanobind::object vector_iter(const Vector& v);
// v == other for a Vector, list or tuple (False when other holds a
// non-number); NotImplemented for any other kind.
nanobind::object vector_equals(const Vector& v, nanobind::handle other);
// "Vector([...])" with each value's repr().
std::string vector_repr(const Vector& v);

// The module's vector functions, over vector-like arguments.
double cosine_of(nanobind::handle a, nanobind::handle b);
nanobind::object create_vector(nanobind::handle values);
nanobind::object zeros_vector(nanobind::handle n);
double vector_norm(nanobind::handle v);
double vector_dot(nanobind::handle a, nanobind::handle b);

// A client from the constructor's arguments: on the sentence model, or on
// the hashing embedder when `hashing` is true or the model cannot be used;
// `threads` None (the model's default) or a whole number from 1 to
// kMaxThreads. `func` names the caller in argument errors.
EmbeddingClient make_client(nanobind::handle cache_path, nanobind::handle hashing, nanobind::handle threads,
                            const char* func);

}  // namespace embedding
}  // namespace orlith
