// The vector index and the retriever, bound on first use through the import
// system (so that a host's own modules in their place are used).
#include "orlith/glue/imports.hpp"
#include "orlith/glue/streams.hpp"
#include "store.hpp"

namespace orlith::recallbook {

namespace {

constexpr const char* kEmbedvaultModule = "norvane_mcp.orlith.embedvault";
constexpr const char* kBlendseekModule = "norvane_mcp.orlith.blendseek";

// True when the pending Python error is an ImportError (its subclasses
// included); the error stays set.
bool import_error_pending() { return PyErr_ExceptionMatches(PyExc_ImportError) != 0; }

// True when the lazy member `attr` is still to be made: it is None and
// vectors are enabled. `kept` receives the member as it is.
bool to_make(PyObject* self, const char* attr, Ref& kept) {
  kept = py::getattr(self, attr);
  if (kept.get() != Py_None) return false;
  return py::truth(py::getattr(self, "enable_vectors").get());
}

// Ends an attempt to make a lazy member: a made value is stored as `attr`
// and `made` is written to stderr. True when the attempt failed with an
// import error (left pending); any other error is raised.
bool keep_made(PyObject* self, Ref& result, const char* attr, const char* made) {
  if (result) {
    if (PyObject_SetAttrString(self, attr, result.get()) < 0 || !kDiag.err(made)) result.reset();
  }
  if (!result) {
    if (!import_error_pending()) py::raise_pending();
    return true;
  }
  return false;
}

// Reports the pending import error after `what` ("... not available: ").
void say_unavailable(const char* what) {
  std::string e = py::take_error_text();
  py::check(kDiag.err(what + e));
}

}  // namespace

Ref embedvault_prop(PyObject* self) {
  Ref kept;
  if (!to_make(self, "_embedvault", kept)) return kept;

  // One attempt in which only import errors are caught.
  bool import_failed = false;
  {
    Ref fn = Ref::steal(py::import_attr(kEmbedvaultModule, "get_embedvault"));
    Ref result;
    if (fn) {
      Ref root = Ref::steal(PyObject_GetAttrString(self, "root_path"));
      Ref root_text = root ? Ref::steal(PyObject_Str(root.get())) : Ref();
      if (root_text) {
        Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "root_path", root_text.get()));
        Ref args = Ref::steal(PyTuple_New(0));
        if (kwargs && args) result = Ref::steal(PyObject_Call(fn.get(), args.get(), kwargs.get()));
      }
    }
    import_failed = keep_made(self, result, "_embedvault", "Vector store initialized (singleton)");
  }
  if (import_failed) {
    say_unavailable("Vector store not available: ");
    py::setattr(self, "enable_vectors", Py_False);
  }
  return py::getattr(self, "_embedvault");
}

Ref blendseek_prop(PyObject* self) {
  Ref kept;
  if (!to_make(self, "_blendseek", kept)) return kept;

  bool import_failed = false;
  {
    Ref result;
    Ref get_retriever = Ref::steal(py::import_attr(kBlendseekModule, "get_retriever"));
    Ref config_cls = get_retriever ? Ref::steal(py::import_attr(kBlendseekModule, "RetrievalConfig"))
                                   : Ref();
    Ref config;
    if (config_cls) {
      Ref args = Ref::steal(PyTuple_New(0));
      Ref kwargs = Ref::steal(Py_BuildValue("{s:d,s:d,s:O}", "semantic_weight", 0.6,
                                            "keyword_weight", 0.4, "enable_reflection", Py_False));
      if (args && kwargs) config = Ref::steal(PyObject_Call(config_cls.get(), args.get(), kwargs.get()));
    }
    if (config) {
      // Reading the vector index may obtain it now (and write its line first).
      Ref ev;
      try {
        ev = embedvault_prop(self);
      } catch (nb::python_error& e) {
        e.restore();
      }
      if (ev) {
        Ref args = Ref::steal(PyTuple_New(0));
        Ref kwargs = Ref::steal(PyDict_New());
        if (args && kwargs && PyDict_SetItemString(kwargs.get(), "embedvault", ev.get()) == 0 &&
            PyDict_SetItemString(kwargs.get(), "config", config.get()) == 0)
          result = Ref::steal(PyObject_Call(get_retriever.get(), args.get(), kwargs.get()));
      }
    }
    import_failed = keep_made(self, result, "_blendseek", "Hybrid retriever initialized (singleton)");
  }
  if (import_failed) say_unavailable("Hybrid retriever not available: ");
  return py::getattr(self, "_blendseek");
}

}  // namespace orlith::recallbook
