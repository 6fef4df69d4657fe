// The vector index and the retriever, bound on first use through the import
// system (so that a host's own modules in their place are used).
#include "orlith/bound/memory/recallbook.hpp"
#include "orlith/kit/imports.hpp"

namespace orlith::recallbook {

namespace {

constexpr const char* kEmbedvaultModule = "norvane_mcp.orlith.embedvault";
constexpr const char* kBlendseekModule = "norvane_mcp.orlith.blendseek";

// True when the lazy member `attr` is still to be made: it is None and
// vectors are enabled. `kept` receives the member as it is.
bool to_make(PyObject* self, const char* attr, nb::object& kept) {
  kept = py::getattr(self, attr);
  if (kept.ptr() != Py_None) return false;
  return py::truth(py::getattr(self, "enable_vectors").ptr());
}

// One attempt to make a lazy member: make() (which throws) gives it; it is
// stored as `attr` and `made` is written. An ImportError on the way is not
// raised: its text is written after `unavailable` and false is returned.
// Every other error is raised.
template <class Make>
bool make_member(PyObject* self, const char* attr, const char* made, const char* unavailable, Make make) {
  std::string failure;
  try {
    nb::object result = make();
    py::setattr(self, attr, result.ptr());
    kDiag.err(made);
    return true;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    failure = py::exception_text(e.value().ptr());
  }
  kDiag.err(unavailable + failure);
  return false;
}

}  // namespace

nb::object embedvault_prop(PyObject* self) {
  nb::object kept;
  if (!to_make(self, "_embedvault", kept)) return kept;
  const bool made = make_member(
      self, "_embedvault", "Vector store initialized (singleton)", "Vector store not available: ", [&] {
        nb::object fn = py::import_attr(kEmbedvaultModule, "get_embedvault");
        nb::object root = py::own(PyObject_Str(py::getattr(self, "root_path").ptr()));
        nb::object args = py::own(PyTuple_New(0));
        nb::object kwargs = py::own(PyDict_New());
        py::dict_set(kwargs.ptr(), "root_path", root.ptr());
        return py::own(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
      });
  if (!made) py::setattr(self, "enable_vectors", Py_False);
  return py::getattr(self, "_embedvault");
}

nb::object blendseek_prop(PyObject* self) {
  nb::object kept;
  if (!to_make(self, "_blendseek", kept)) return kept;
  make_member(self, "_blendseek", "Hybrid retriever initialized (singleton)",
              "Hybrid retriever not available: ", [&] {
                nb::object get_retriever = py::import_attr(kBlendseekModule, "get_retriever");
                nb::object config_cls = py::import_attr(kBlendseekModule, "RetrievalConfig");
                nb::object args = py::own(PyTuple_New(0));
                nb::object options =
                    py::own(Py_BuildValue("{s:d,s:d,s:O}", "semantic_weight", 0.6, "keyword_weight", 0.4,
                                          "enable_reflection", Py_False));
                nb::object config = py::own(PyObject_Call(config_cls.ptr(), args.ptr(), options.ptr()));
                // Reading the vector index may obtain it now (and write its line first).
                nb::object ev = embedvault_prop(self);
                nb::object kwargs = py::own(PyDict_New());
                py::dict_set(kwargs.ptr(), "embedvault", ev.ptr());
                py::dict_set(kwargs.ptr(), "config", config.ptr());
                return py::own(PyObject_Call(get_retriever.ptr(), args.ptr(), kwargs.ptr()));
              });
  return py::getattr(self, "_blendseek");
}

namespace {

// `member` when vectors are on and it is true, else null.
nb::object if_on(PyObject* self, nb::object (*member)(PyObject*)) {
  if (!py::truth(py::getattr(self, "enable_vectors").ptr())) return nb::object();
  nb::object m = member(self);
  if (!py::truth(m.ptr())) return nb::object();
  return m;
}

}  // namespace

nb::object embedvault_if_on(PyObject* self) { return if_on(self, embedvault_prop); }
nb::object blendseek_if_on(PyObject* self) { return if_on(self, blendseek_prop); }

}  // namespace orlith::recallbook
