// norvane_mcp.orlith.embedvault: the memory vector index. Per agent, one
// vectors.json of embedding vectors keyed by memory id, kept in memory once
// read or written; semantic, keyword and hybrid search over memories that the
// caller hands in; one process-wide instance.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "orlith/bound/vectors/embedvault.hpp"
#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/errors.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/nanobind_state.hpp"
#include "orlith/kit/paths.hpp"

namespace nb = nanobind;
using namespace orlith::embedvault;
using Self = nb::pointer_and_handle<Vault>;

namespace orlith::embedvault {
namespace {

// Constructs the C++ Vault in place, then keeps the vault's settings as Python attributes on the
// instance: root_path, auto_embed, _lock, _vector_cache and embedding_client.
void init_vault(Self s, nb::handle root_path_arg, nb::handle embedding_client, nb::handle auto_embed) {
  nb::object root_path = orlith::py::path_arg(root_path_arg, "LocalEmbedvault", "root_path");
  // auto_embed may arrive as None, since its binding allows it; only its truth value is stored, as
  // a bool.
  bool auto_on = true;
  auto_on = orlith::py::truth(auto_embed.ptr());
  new (s.p) Vault();
  PyObject* self = s.h.ptr();

  // Made absolute once here, so paths derived from root_path later do not move if the process's
  // working directory changes.
  nb::object root = orlith::py::make_absolute_path(root_path.ptr());
  nb::object lock_mod = orlith::py::own(PyImport_ImportModule("threading"));
  // A reentrant threading.RLock, so a thread that already holds _lock can acquire it again without
  // blocking.
  nb::object lock = orlith::py::own(PyObject_CallMethod(lock_mod.ptr(), "RLock", nullptr));
  nb::object cache = orlith::py::own(PyDict_New());
  orlith::py::check_int(PyObject_SetAttrString(self, "root_path", root.ptr()));
  orlith::py::check_int(PyObject_SetAttrString(self, "auto_embed", auto_on ? Py_True : Py_False));
  orlith::py::check_int(PyObject_SetAttrString(self, "_lock", lock.ptr()));
  orlith::py::check_int(PyObject_SetAttrString(self, "_vector_cache", cache.ptr()));

  // Any falsy embedding_client, not only None, selects the default client.
  const bool given = orlith::py::truth(embedding_client.ptr());
  nb::object client;
  if (given) {
    client = nb::borrow(embedding_client);
  } else {
    // The default client comes from calling get_embedding_client with only the keyword cache_path,
    // set to the string form of root/.embedding_cache, so each root gets its own embedding cache
    // location.
    nb::object getter = module_global("get_embedding_client");
    nb::object cache_path =
        orlith::py::own(PyObject_CallMethod(root.ptr(), "joinpath", "s", ".embedding_cache"));
    nb::object text = orlith::py::own(PyObject_Str(cache_path.ptr()));
    nb::object args = orlith::py::own(PyTuple_New(0));
    nb::object kwargs = orlith::py::own(PyDict_New());
    orlith::py::check_int(PyDict_SetItemString(kwargs.ptr(), "cache_path", text.ptr()));
    client = orlith::py::own(PyObject_Call(getter.ptr(), args.ptr(), kwargs.ptr()));
  }
  orlith::py::check_int(PyObject_SetAttrString(self, "embedding_client", client.ptr()));

  std::string root_fs;
  root_fs = orlith::py::fs_path(root.ptr());
  // The directory is created only after every attribute has been set on the instance.
  orlith::io::mkdir(root_fs, true, true);
}

// Double-checked creation of the process-wide instance: a fast unlocked read of
// _embedvault_singleton, then a second read under _embedvault_lock before constructing. root_path
// matters only for the call that creates the instance. For example, get_embedvault("a") followed
// by get_embedvault("b") returns the vault rooted at a both times, until reset_embedvault() clears
// it.
nb::object get_embedvault(nb::handle root_path_arg) {
  // Validated before the fast path, so an unusable root_path raises even when an instance already
  // exists.
  nb::object root_path = orlith::py::path_arg(root_path_arg, "get_embedvault", "root_path");
  PyObject* d = PyModule_GetDict(state().module);
  // Borrowed reference; a stored None counts as no instance. None is the initial value and is also
  // what reset_embedvault writes.
  PyObject* inst = PyDict_GetItemString(d, "_embedvault_singleton");
  if (inst && inst != Py_None) return nb::borrow(inst);
  nb::object lock = module_global("_embedvault_lock");
  orlith::py::own(PyObject_CallMethod(lock.ptr(), "acquire", nullptr));
  nb::object result;
  {
    // Read again under the lock because another thread may have created the instance between the
    // unlocked check and the acquire.
    inst = PyDict_GetItemString(d, "_embedvault_singleton");
    if (inst && inst != Py_None) {
      result = nb::borrow(inst);
    } else {
      // Made under the lock; an error is raised once the lock is released.
      try {
        // Looked up by name on each creation rather than held from import time.
        nb::object cls = module_global("LocalEmbedvault");
        result = orlith::py::own(PyObject_CallFunctionObjArgs(cls.ptr(), root_path.ptr(), nullptr));
        orlith::py::check_int(PyDict_SetItemString(d, "_embedvault_singleton", result.ptr()));
      } catch (nb::python_error& e) {
        // The exception is put back as the pending Python error instead of propagating, so the
        // lock release below still runs; result is emptied so nothing is returned.
        result = nb::object();
        e.restore();
      }
    }
  }
  {
    orlith::py::KeepPendingError keep;  // the release's own error wins
    nb::object released = nb::steal(PyObject_CallMethod(lock.ptr(), "release", nullptr));
  }
  // Raises whichever error is still pending after the release: the release's own, or else the one
  // from construction.
  orlith::py::check_no_error();
  return orlith::py::as_result(std::move(result));
}

// Replaces the singleton with None under the same lock; later get_embedvault calls build a new
// instance, while references already handed out keep the old one alive. A failing dict store
// leaves its error pending, and check_no_error raises it after the release, so rc itself is not
// needed.
void reset_embedvault() {
  nb::object lock = module_global("_embedvault_lock");
  orlith::py::own(PyObject_CallMethod(lock.ptr(), "acquire", nullptr));
  int rc = PyDict_SetItemString(PyModule_GetDict(state().module), "_embedvault_singleton", Py_None);
  {
    orlith::py::KeepPendingError keep;
    nb::object released = nb::steal(PyObject_CallMethod(lock.ptr(), "release", nullptr));
  }
  orlith::py::check_no_error();
  (void)rc;
}

// Every _CachedVectors method goes through here; a map without file state raises KeyError instead
// of being read.
FileState& state_of(VectorMap& m) {
  if (!m.fs) throw nb::key_error();
  return *m.fs;
}

}  // namespace
}  // namespace orlith::embedvault

using namespace orlith::embedvault;

// Setup order matters: state().module is set before any state-backed lookup, the seven embedding
// names are imported before their objects are kept in state, and the vector type is probed only
// after create_vector is known. A failed import propagates and fails the module import.
NB_MODULE(embedvault, m) {
  orlith::py::share_nanobind_state();
  m.doc() = "Memory vector index: per-agent embedding vectors and memory searches.";
  state().module = m.ptr();

  static const char* kNames[] = {"RemoteEmbeddingClient", "create_vector", "zeros_vector",
                                 "vector_norm",           "vector_dot",    "HAS_NUMPY",
                                 "get_embedding_client"};
  for (const char* name : kNames) {
    m.attr(name) = orlith::py::as_result(orlith::py::import_attr("norvane_mcp.orlith.embedding", name));
  }
  // state() keeps raw pointers, so each gets its own reference; otherwise reassigning the module
  // attribute could free an object still pointed to here.
  state().create_vector = m.attr("create_vector").ptr();
  Py_INCREF(state().create_vector);
  state().client_type = m.attr("RemoteEmbeddingClient").ptr();
  Py_INCREF(state().client_type);
  {
    // Calls create_vector on an empty list only to learn the type of the vectors it makes;
    // semantic_search compares against this type to decide whether a vector's floats can join the
    // C++ cosine pass.
    nb::object probe = nb::borrow(state().create_vector)(nb::list());
    state().vector_type = Py_TYPE(probe.ptr());
    Py_INCREF(state().vector_type);
  }

  // A read-only Mapping view over one agent's FileState: keys come from fs.keys and values from
  // ops::map_item by the same position, so values() and items() follow the keys' order.
  nb::class_<VectorMap> map_cls(m, "_CachedVectors",
                                "The cached vectors of one agent: entry id -> vector object.");
  map_cls.def("__len__", [](VectorMap& s) { return state_of(s).keys.size(); })
      .def("__getitem__",
           [](VectorMap& s, nb::handle key) {
             return orlith::py::as_result(ops::map_getitem(state_of(s), key.ptr()));
           })
      .def("__contains__",
           [](VectorMap& s, nb::handle key) { return ops::map_contains(state_of(s), key.ptr()); })
      .def("__iter__",
           [](VectorMap& s) {
             nb::object keys = orlith::py::as_result(ops::map_keys(state_of(s)));
             return orlith::py::as_result(PyObject_GetIter(keys.ptr()));
           })
      .def("keys", [](VectorMap& s) { return orlith::py::as_result(ops::map_keys(state_of(s))); })
      .def("values",
           [](VectorMap& s) {
             FileState& fs = state_of(s);
             nb::list out;
             for (std::size_t i = 0; i < fs.keys.size(); ++i)
               out.append(orlith::py::as_result(ops::map_item(fs, i)));
             return out;
           })
      .def("items",
           [](VectorMap& s) {
             FileState& fs = state_of(s);
             nb::list out;
             for (std::size_t i = 0; i < fs.keys.size(); ++i)
               out.append(
                   nb::make_tuple(nb::borrow(fs.keys[i].ptr()), orlith::py::as_result(ops::map_item(fs, i))));
             return out;
           })
      .def(
          "get",
          [](VectorMap& s, nb::handle key, nb::handle dflt) -> nb::object {
            FileState& fs = state_of(s);
            // Membership is checked first, so a missing key returns the default, None when not
            // given, instead of the KeyError that __getitem__ would raise.
            if (!ops::map_contains(fs, key.ptr())) return nb::borrow(dflt);
            return orlith::py::as_result(ops::map_getitem(fs, key.ptr()));
          },
          nb::arg("key"), nb::arg("default") = nb::none())
      .def("__eq__",
           [](nb::handle self, nb::handle other) -> nb::object {
             // Equal to any mapping with the same entries, as a dict would be.
             nb::object abc = nb::module_::import_("collections.abc").attr("Mapping");
             // Returning NotImplemented lets Python try the other operand's comparison; if that
             // also declines, == falls back to identity and gives False.
             if (!PyObject_IsInstance(other.ptr(), abc.ptr())) return nb::borrow(Py_NotImplemented);
             nb::object mine = orlith::py::as_result(PyDict_New());
             // Both sides are copied into plain dicts through their keys and __getitem__, then
             // compared as dicts; for example, a view holding {"m1": v} equals {"m1": w} exactly
             // when v == w.
             orlith::py::check_int(PyDict_Merge(mine.ptr(), self.ptr(), 1));
             nb::object theirs = orlith::py::as_result(PyDict_New());
             orlith::py::check_int(PyDict_Merge(theirs.ptr(), other.ptr(), 1));
             return orlith::py::as_result(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
           })
      .def("__repr__", [](VectorMap& s) {
        FileState& fs = state_of(s);
        return "<cached vectors: " + std::to_string(fs.keys.size()) + " entries>";
      });
  // Unhashable, like dict, since equality depends on the contents.
  map_cls.attr("__hash__") = nb::none();
  state().map_type = reinterpret_cast<PyTypeObject*>(map_cls.ptr());
  // Registered as a virtual subclass of Mapping, so isinstance checks accept it, including the one
  // in its own __eq__ when two views are compared.
  nb::module_::import_("collections.abc").attr("Mapping").attr("register")(map_cls);

  // nb::dynamic_attr() gives instances a __dict__, which init_vault needs to store its attributes.
  nb::class_<Vault> cls(m, "LocalEmbedvault", nb::dynamic_attr(),
                        "Per-agent embedding vectors of memories, with semantic, keyword and "
                        "hybrid search over memories that the caller supplies.");
  // The root_path default is relative, so it resolves against the working directory at
  // construction time.
  cls.def("__init__", &init_vault, nb::arg("root_path") = "./.orlith_data",
          nb::arg("embedding_client") = nb::none(), nb::arg("auto_embed").none() = true,
          nb::sig("def __init__(self, root_path: str | os.PathLike[str] = './.orlith_data', "
                  "embedding_client: object | None = "
                  "None, auto_embed: bool = True) -> None"),
          "A memory vector index under root_path (per agent agents/<agent>/vectors.json); without "
          "embedding_client it uses the package's default client. Hosts normally take the process-wide one "
          "from get_embedvault().")
      .def(
          "_get_agent_path",
          [](Self s, nb::handle a) { return orlith::py::as_result(ops::get_agent_path(s.h.ptr(), a.ptr())); },
          nb::arg("agent_id"))
      .def(
          "_get_vectors_path",
          [](Self s, nb::handle a) {
            return orlith::py::as_result(ops::get_vectors_path(s.h.ptr(), a.ptr()));
          },
          nb::arg("agent_id"))
      .def(
          "_to_list", [](Self, nb::handle v) { return orlith::py::as_result(to_list(v.ptr())); },
          nb::arg("vector"))
      .def(
          "_load_vectors",
          [](Self s, nb::handle a) {
            return orlith::py::as_result(ops::load_vectors(s.h.ptr(), s.p, a.ptr()));
          },
          nb::arg("agent_id"))
      .def(
          "_save_vectors",
          [](Self s, nb::handle a, nb::handle vec) { ops::save_vectors(s.h.ptr(), s.p, a.ptr(), vec.ptr()); },
          nb::arg("agent_id"), nb::arg("vectors"))
      .def(
          "add_vector",
          [](Self s, nb::handle a, nb::handle e, nb::handle t) {
            return orlith::py::as_result(ops::add_vector(s.h.ptr(), s.p, a.ptr(), e.ptr(), t.ptr()));
          },
          nb::arg("agent_id"), nb::arg("entry_id"), nb::arg("text"),
          nb::sig("def add_vector(self, agent_id: str, entry_id: str, text: str) -> list[float] | None"),
          "Embeds text and stores the vector under entry_id (a memory id); returns the stored vector as a "
          "list of floats, or None when it failed (reported as one line on the standard error stream).")
      .def(
          "add_vectors_batch",
          [](Self s, nb::handle a, nb::handle entries) {
            return orlith::py::as_result(ops::add_vectors_batch(s.h.ptr(), s.p, a.ptr(), entries.ptr()));
          },
          nb::arg("agent_id"), nb::arg("entries"),
          nb::sig("def add_vectors_batch(self, agent_id: str, entries: list[dict]) -> int"),
          "Embeds the entries' texts in one batch and stores them under their ids; returns how many were "
          "stored.")
      .def(
          "get_vector",
          [](Self s, nb::handle a, nb::handle e) {
            return orlith::py::as_result(ops::get_vector(s.h.ptr(), s.p, a.ptr(), e.ptr()));
          },
          nb::arg("agent_id"), nb::arg("entry_id"),
          nb::sig("def get_vector(self, agent_id: str, entry_id: str) -> list[float] | None"),
          "Returns the vector stored under entry_id, or None.")
      .def(
          "delete_vector",
          [](Self s, nb::handle a, nb::handle e) {
            return ops::delete_vector(s.h.ptr(), s.p, a.ptr(), e.ptr());
          },
          nb::arg("agent_id"), nb::arg("entry_id"),
          nb::sig("def delete_vector(self, agent_id: str, entry_id: str) -> bool"),
          "Deletes the vector under entry_id; returns whether it existed.")
      .def(
          "get_stats",
          [](Self s, nb::handle a) { return orlith::py::as_result(ops::get_stats(s.h.ptr(), s.p, a.ptr())); },
          nb::arg("agent_id"), nb::sig("def get_stats(self, agent_id: str) -> dict"),
          "Returns {\"agent_id\", \"vector_count\", \"dimension\", \"cache_size\"} of the agent's vectors.")
      .def(
          "clear_vectors", [](Self s, nb::handle a) { ops::clear_vectors(s.h.ptr(), s.p, a.ptr()); },
          nb::arg("agent_id"), nb::sig("def clear_vectors(self, agent_id: str) -> None"),
          "Deletes all of the agent's vectors: its vectors.json and its cached vectors.")
      .def(
          "semantic_search",
          [](Self s, nb::handle a, nb::handle q, nb::handle mem, nb::handle k, nb::handle thr) {
            return orlith::py::as_result(
                semantic_search(s.h.ptr(), s.p, a.ptr(), q.ptr(), mem.ptr(), k.ptr(), thr.ptr()));
          },
          nb::arg("agent_id"), nb::arg("query"), nb::arg("memories"), nb::arg("top_k") = 5,
          nb::arg("threshold") = 0.0,
          nb::sig("def semantic_search(self, agent_id: str, query: str, memories: list[dict], top_k: int = "
                  "5, threshold: float = 0.0) -> list[dict]"),
          "Ranks the given memories by cosine similarity to the query (embedding the ones without a vector); "
          "returns copies with \"semantic_score\", best first.")
      .def(
          "keyword_search",
          [](Self s, nb::handle q, nb::handle mem, nb::handle k) {
            return orlith::py::as_result(keyword_search(s.h.ptr(), q.ptr(), mem.ptr(), k.ptr()));
          },
          nb::arg("query"), nb::arg("memories"), nb::arg("top_k") = 5,
          nb::sig("def keyword_search(self, query: str, memories: list[dict], top_k: int = 5) -> list[dict]"),
          "Ranks the given memories by keyword score; returns copies with \"keyword_score\", best first.")
      .def(
          "hybrid_search",
          [](Self s, nb::handle a, nb::handle q, nb::handle mem, nb::handle k, nb::handle sw, nb::handle kw,
             nb::handle thr) {
            // hybrid_search runs the other two searches itself, so overriding semantic_search or
            // keyword_search on an instance also changes its hybrid results.
            return orlith::py::as_result(hybrid_search(s.h.ptr(), s.p, a.ptr(), q.ptr(), mem.ptr(), k.ptr(),
                                                       sw.ptr(), kw.ptr(), thr.ptr()));
          },
          nb::arg("agent_id"), nb::arg("query"), nb::arg("memories"), nb::arg("top_k") = 5,
          nb::arg("semantic_weight") = 0.6, nb::arg("keyword_weight") = 0.4, nb::arg("threshold") = 0.0,
          nb::sig("def hybrid_search(self, agent_id: str, query: str, memories: list[dict], top_k: int = 5, "
                  "semantic_weight: float = 0.6, keyword_weight: float = 0.4, threshold: float = 0.0) -> "
                  "list[dict]"),
          "Weighted sum of the semantic and keyword scores, each normalised by its maximum; returns copies "
          "with \"hybrid_score\", \"semantic_score\" and \"keyword_score\", best first.");
  state().vault_type = reinterpret_cast<PyTypeObject*>(cls.ptr());

  // The default root_path takes effect only when this call creates the instance.
  m.def("get_embedvault", &get_embedvault, nb::arg("root_path") = "./.orlith_data",
        nb::sig("def get_embedvault(root_path: str | os.PathLike[str] = './.orlith_data') -> "
                "LocalEmbedvault"),
        "The process-wide LocalEmbedvault, created on the first call.");
  m.def("reset_embedvault", &reset_embedvault, "Forgets the process-wide LocalEmbedvault.");
  // Both module attributes exist before any call. _embedvault_lock is a plain, non-reentrant Lock,
  // so constructing LocalEmbedvault must not call get_embedvault or reset_embedvault on the same
  // thread; that call would block forever.
  m.attr("_embedvault_singleton") = nb::none();
  m.attr("_embedvault_lock") = nb::module_::import_("threading").attr("Lock")();
  orlith::py::enable_signatures(m.ptr());
}
