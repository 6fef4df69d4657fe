// The index's module state and what it reads of its instance: module
// globals, the client's embed and embedder, the agent's paths, and vectors
// as float lists. Needs the interpreter lock; a Python error is raised as
// nb::python_error (client_embedder and embedder_done raise nothing).
#include <cstring>

#include <nanobind/nanobind.h>

#include "orlith/bound/vectors/embedding_bind.hpp"
#include "orlith/bound/vectors/embedding_road.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/text.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/paths.hpp"

namespace orlith::embedvault {

State& state() {
  static State s;
  return s;
}

// -------------------------------------------------------------- attributes

nb::object module_global(const char* name) {
  PyObject* d = PyModule_GetDict(state().module);
  PyObject* o = PyDict_GetItemString(d, name);
  if (!o) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    py::raise_pending();
  }
  return nb::borrow(o);
}

bool native_create_vector() {
  PyObject* d = PyModule_GetDict(state().module);
  return PyDict_GetItemString(d, "create_vector") == state().create_vector;
}

bool float_buffer(PyObject* o, std::vector<double>& out) { return embedding::float64_buffer(o, out); }

bool exact_float_list(PyObject* o, std::vector<double>& out) {
  if (!PyList_CheckExact(o)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(o);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PyList_GET_ITEM(o, i);
    if (!PyFloat_CheckExact(it)) return false;
    out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(it);
  }
  return true;
}

nb::object float_list(const double* p, std::size_t n) {
  nb::object lst = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(lst.ptr(), static_cast<Py_ssize_t>(i), py::check(PyFloat_FromDouble(p[i])));
  return lst;
}

nb::object float_list(const Chunk& c, std::uint32_t idx) {
  const std::size_t n = c.length[idx];
  nb::object lst = py::own(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(lst.ptr(), static_cast<Py_ssize_t>(i), py::check(PyFloat_FromDouble(c.at(idx, i))));
  return lst;
}

nb::object embed_with(PyObject* client, PyObject* text) {
  return py::guard([&] { return orlith::embedding::ClientRoad(client, {"embed"}).embed(text); });
}

// ------------------------------------------------------------------- paths

// The index root (file-system bytes) and the agent's folder name.
void root_and_folder(PyObject* self, PyObject* agent_id, std::string& root_fs, std::string& folder) {
  std::string id;
  id = py::text(agent_id);
  nb::object root = py::getattr(self, "root_path");
  root_fs = py::fs_path(root.ptr());
  folder = orlith::text::sanitize_id(id);
}

std::string vectors_file_in(const std::string& root_fs, const std::string& folder) {
  return orlith::io::join(orlith::io::join(orlith::io::join(root_fs, "agents"), folder), "vectors.json");
}

std::string vectors_lock_in(const std::string& root_fs, const std::string& folder) {
  return orlith::io::lock_path(root_fs, orlith::io::kVectorsLock, folder);
}

void agent_paths(PyObject* self, PyObject* agent_id, std::string& dir, std::string& file) {
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  dir = orlith::io::join(orlith::io::join(root_fs, "agents"), folder);
  file = vectors_file_in(root_fs, folder);
}

// ---------------------------------------------------------------- to_list

nb::object to_list(PyObject* vector) {
  nb::object tolist = nb::steal(PyObject_GetAttrString(vector, "tolist"));
  nb::object result;
  if (tolist) {
    result = py::own(PyObject_CallNoArgs(tolist.ptr()));
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
    PyErr_Clear();
    nb::object data = nb::steal(PyObject_GetAttrString(vector, "data"));
    if (data) {
      result = data;
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise_pending();
      PyErr_Clear();
      return py::own(PySequence_List(vector));
    }
  }
  py::result_of_kind(result.ptr(), orlith::py::Kind::List, "_to_list");
  return result;
}

nb::object to_list_any(PyObject* self, PyObject* vector) {
  if (native_method(self, "_to_list")) return to_list(vector);
  return py::own(PyObject_CallMethod(self, "_to_list", "O", vector));
}

// ---------------------------------------------------------------- embedder

// The embedder of the index's client, as the vector files record it (empty:
// it names none). An error of the client's attribute is not raised.
std::string client_embedder(PyObject* self) {
  nb::object client = nb::steal(PyObject_GetAttrString(self, "embedding_client"));
  std::string name = client ? orlith::embedding::embedder_of(client.ptr()) : std::string();
  PyErr_Clear();
  return name;
}

// Records the embedder of the vectors just written (the vectors lock held).
// A record that cannot be written stays uncertain, which at worst has the
// vectors embedded once more.
void embedder_done(orlith::vstore::EmbedderChange& change) noexcept {
  try {
    change.done();
  } catch (...) {
  }
}

}  // namespace orlith::embedvault
