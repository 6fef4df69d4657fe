// norvane_mcp.orlith_coding.chunkvault: the chunk vector index. Per agent one
// vectors.json of embedding vectors keyed by the chunk's hash id, held in
// memory as a plain dict of lists once read or written. The index itself is
// the library's (orlith/bound/code/chunkvault.hpp, over the files of
// orlith/engine/code/chunk_vectors.hpp); this module binds it.
#include <new>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "orlith/bound/code/chunkvault.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/paths.hpp"

namespace nb = nanobind;
namespace py = orlith::py;
using orlith::chunkvault::ChunkVault;

namespace orlith::chunkvault {
namespace {

constexpr const char* kModule = orlith::chunkvault::kChunkvaultModule;

// Module-wide state, set when the module loads.
struct State {
  PyObject* module = nullptr;
};
State& state() {
  static State s;
  return s;
}

using Self = nb::pointer_and_handle<ChunkVault>;

// Each argument is declared .none() in the binding below, so None gets past nanobind's conversion
// and is judged by these kind checks, which run before the vault is touched.
nb::object add_vector_raw(Self s, nb::handle agent_id, nb::handle hash_id, nb::handle vector) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "add_vector_raw", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "add_vector_raw", "hash_id");
  py::kind_arg(vector.ptr(), py::Kind::List, "add_vector_raw", "vector");
  // add_raw takes a list of (hash id, vector) pairs; here the list holds one pair. Both handles
  // are borrowed into owning objects so the pair holds its own references. The vector is stored as
  // given, with no embedding call, and the method always returns None.
  s.p->add_raw(s.h.ptr(), agent_id.ptr(), {{nb::borrow(hash_id), nb::borrow(vector)}});
  return nb::none();
}

// Unlike add_vector_raw, this passes the text itself and returns whatever the library's add_vector
// returns, which the signature below declares as the stored list of floats.
nb::object add_vector(Self s, nb::handle agent_id, nb::handle hash_id, nb::handle text) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "add_vector", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "add_vector", "hash_id");
  py::kind_arg(text.ptr(), py::Kind::Str, "add_vector", "text");
  // Every vault call gets the Python instance as well as the C++ object, because root_path, _lock,
  // _vector_cache and embedding_client are set on the instance by init_vault, not held in
  // ChunkVault.
  return s.p->add_vector(s.h.ptr(), agent_id.ptr(), hash_id.ptr(), text.ptr());
}

nb::object get_vector(Self s, nb::handle agent_id, nb::handle hash_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "get_vector", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "get_vector", "hash_id");
  return s.p->get_vector(s.h.ptr(), agent_id.ptr(), hash_id.ptr());
}

// hash_ids must be a list; a tuple or set of ids fails the kind check rather than being iterated.
nb::object get_vectors_batch(Self s, nb::handle agent_id, nb::handle hash_ids) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "get_vectors_batch", "agent_id");
  py::kind_arg(hash_ids.ptr(), py::Kind::List, "get_vectors_batch", "hash_ids");
  return s.p->get_vectors_batch(s.h.ptr(), agent_id.ptr(), hash_ids.ptr());
}

bool delete_vector(Self s, nb::handle agent_id, nb::handle hash_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "delete_vector", "agent_id");
  py::kind_arg(hash_id.ptr(), py::Kind::Str, "delete_vector", "hash_id");
  return s.p->delete_vector(s.h.ptr(), agent_id.ptr(), hash_id.ptr());
}

// The count comes back as Py_ssize_t and is turned into a Python int; per the docstring it counts
// only the ids that existed, so an empty hash_ids list gives 0.
Py_ssize_t delete_vectors(Self s, nb::handle agent_id, nb::handle hash_ids) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "delete_vectors", "agent_id");
  py::kind_arg(hash_ids.ptr(), py::Kind::List, "delete_vectors", "hash_ids");
  return s.p->delete_vectors(s.h.ptr(), agent_id.ptr(), hash_ids.ptr());
}

void clear_vectors(Self s, nb::handle agent_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "clear_vectors", "agent_id");
  s.p->clear(s.h.ptr(), agent_id.ptr());
}

nb::object get_stats(Self s, nb::handle agent_id) {
  py::kind_arg(agent_id.ptr(), py::Kind::Str, "get_stats", "agent_id");
  return s.p->stats(s.h.ptr(), agent_id.ptr());
}

// Sets the instance attributes in a fixed order: root_path, _lock, _vector_cache, then
// embedding_client. The class is declared with dynamic_attr, so these can be written before the
// C++ object exists.
void init_vault(Self s, nb::handle root_path_arg, nb::handle embedding_client) {
  nb::object root_path = py::path_arg(root_path_arg, "Chunkvault", "root_path");
  PyObject* self = s.h.ptr();
  // root_path is made absolute once here. The cache path below and the per-agent paths are then
  // fixed even if the process later changes its working directory.
  nb::object root = py::make_absolute_path(root_path.ptr());
  py::setattr(self, "root_path", root.ptr());
  nb::object threading = py::own(PyImport_ImportModule("threading"));
  // An RLock, not a plain Lock, so one thread may take it again while already holding it.
  py::setattr(self, "_lock", py::call_method(threading.ptr(), "RLock").ptr());
  // _vector_cache starts as an empty dict on every new instance, so two vaults over the same root
  // share no cached vectors.
  py::setattr(self, "_vector_cache", py::own(PyDict_New()).ptr());
  nb::object client;
  // The test is Python truth, not `is None`. Any falsy object passed as embedding_client also
  // falls back to the default client.
  if (py::truth(embedding_client.ptr())) {
    client = nb::borrow(embedding_client);
  } else {
    // get_embedding_client is looked up in the module's dict at call time, not in a pointer
    // captured at load. A function later assigned to the module attribute is therefore the one
    // called.
    PyObject* getter = py::found(
        PyDict_GetItemWithError(PyModule_GetDict(state().module), py::interned("get_embedding_client")));
    // A NULL result with no error set means the name is absent; this raises the same NameError
    // that Python code would raise for an unbound name.
    if (!getter) py::raise(PyExc_NameError, "name 'get_embedding_client' is not defined");
    // The client's cache lives beside the agents' data. For root "/data/.orlith_coding" the
    // cache_path keyword is the string "/data/.orlith_coding/.embedding_cache", passed as str
    // rather than as a path object.
    nb::object cache_path = py::call_method(root.ptr(), "joinpath", py::interned(".embedding_cache"));
    nb::object text = py::own(PyObject_Str(cache_path.ptr()));
    // The getter is called with no positional arguments; cache_path goes in as a keyword only.
    nb::object args = py::own(PyTuple_New(0));
    nb::object kwargs = py::own(PyDict_New());
    py::dict_set(kwargs.ptr(), "cache_path", text.ptr());
    client = py::own(PyObject_Call(getter, args.ptr(), kwargs.ptr()));
  }
  py::setattr(self, "embedding_client", client.ptr());
  new (s.p) ChunkVault();  // last: a failed construction leaves nothing to destroy
}

}  // namespace
}  // namespace orlith::chunkvault

using namespace orlith::chunkvault;

NB_MODULE(chunkvault, m) {
  orlith::py::share_nanobind_state();
  m.doc() = "Chunk vector index: per-agent embedding vectors of code chunks, keyed by hash id.";
  // Stored before the class is bound, so init_vault always finds the module when it reads the
  // module dict for the default client getter.
  state().module = m.ptr();
  // Re-exports three names from the embedding module. get_embedding_client must be among them,
  // because init_vault finds the default client by looking that name up in this module's dict.
  for (const char* name : {"RemoteEmbeddingClient", "get_embedding_client", "create_vector"}) {
    m.attr(name) = py::as_result(py::import_attr("norvane_mcp.orlith.embedding", name));
  }
  // The logger is named after kModule and attached as a module attribute.
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(kModule);

  // dynamic_attr is required, since init_vault and the vault calls keep their state in attributes
  // set on the instance.
  nb::class_<ChunkVault> cls(m, "Chunkvault", nb::dynamic_attr(),
                             "Per-agent embedding vectors of code chunks, keyed by the chunk's hash id.");
  // root_path accepts None at the binding level. The value, including None, goes to path_arg,
  // which decides what is acceptable.
  cls.def("__init__", &init_vault, nb::arg("root_path").none() = "./.orlith_coding",
          nb::arg("embedding_client").none() = nb::none(),
          nb::sig("def __init__(self, root_path: str | os.PathLike[str] = './.orlith_coding', "
                  "embedding_client: object | None = "
                  "None) -> None"),
          "A chunk vector index under root_path (per agent agents/<agent>/vectors.json); without "
          "embedding_client it uses the package's default client.")
      .def(
          "_get_agent_path",
          [](Self s, nb::handle a) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_get_agent_path", "agent_id");
            // paths() yields both the agent's directory (dir) and its vectors file (file); this
            // method returns the directory as a path object, and _get_vectors_path returns the
            // file.
            return py::as_result(py::make_path(s.p->paths(s.h.ptr(), a.ptr()).dir));
          },
          nb::arg("agent_id").none())
      .def(
          "_get_vectors_path",
          [](Self s, nb::handle a) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_get_vectors_path", "agent_id");
            return py::as_result(py::make_path(s.p->paths(s.h.ptr(), a.ptr()).file));
          },
          nb::arg("agent_id").none())
      .def_static(
          "_to_list", [](nb::handle v) { return ChunkVault::to_list(v.ptr()); }, nb::arg("vector").none())
      .def(
          "_load_vectors",
          [](Self s, nb::handle a) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_load_vectors", "agent_id");
            return s.p->load(s.h.ptr(), a.ptr());
          },
          nb::arg("agent_id").none())
      .def(
          "_save_vectors",
          [](Self s, nb::handle a, nb::handle vectors) {
            py::kind_arg(a.ptr(), py::Kind::Str, "_save_vectors", "agent_id");
            // The vectors to save must be a dict; the library's save receives it as is.
            py::kind_arg(vectors.ptr(), py::Kind::Dict, "_save_vectors", "vectors");
            s.p->save(s.h.ptr(), a.ptr(), vectors.ptr());
          },
          nb::arg("agent_id").none(), nb::arg("vectors").none())
      .def("add_vector", &add_vector, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::arg("text").none(),
           nb::sig("def add_vector(self, agent_id: str, hash_id: str, text: str) -> list[float]"),
           "Embeds text, stores the vector under hash_id and returns it.")
      .def("add_vector_raw", &add_vector_raw, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::arg("vector").none(),
           nb::sig("def add_vector_raw(self, agent_id: str, hash_id: str, vector: list[float]) -> None"),
           "Stores a ready vector under hash_id.")
      .def("get_vector", &get_vector, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::sig("def get_vector(self, agent_id: str, hash_id: str) -> list[float] | None"),
           "Returns the vector stored under hash_id, or None.")
      .def("get_vectors_batch", &get_vectors_batch, nb::arg("agent_id").none(), nb::arg("hash_ids").none(),
           nb::sig(
               "def get_vectors_batch(self, agent_id: str, hash_ids: list[str]) -> dict[str, list[float]]"),
           "Returns the stored vectors of the given hash ids (missing ones left out).")
      .def("delete_vector", &delete_vector, nb::arg("agent_id").none(), nb::arg("hash_id").none(),
           nb::sig("def delete_vector(self, agent_id: str, hash_id: str) -> bool"),
           "Deletes the vector under hash_id; returns whether it existed.")
      .def("delete_vectors", &delete_vectors, nb::arg("agent_id").none(), nb::arg("hash_ids").none(),
           nb::sig("def delete_vectors(self, agent_id: str, hash_ids: list[str]) -> int"),
           "Deletes the vectors of the given hash ids; returns how many existed.")
      .def("clear_vectors", &clear_vectors, nb::arg("agent_id").none(),
           nb::sig("def clear_vectors(self, agent_id: str) -> None"), "Deletes all of the agent's vectors.")
      .def("get_stats", &get_stats, nb::arg("agent_id").none(),
           nb::sig("def get_stats(self, agent_id: str) -> dict"),
           "Returns {\"agent_id\", \"vector_count\", \"dimension\"} of the agent's vectors.");
  // The finished Python type is handed to ChunkVault only after every method is defined on it.
  ChunkVault::set_type(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  // Enabled last, after all functions and classes of the module are registered.
  orlith::py::enable_signatures(m.ptr());
}
