// Code-search entry points of the internal module, for the tests.
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/core/json.hpp"
#include "orlith/engine/code/code_score.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/pyjson.hpp"

namespace nb = nanobind;
namespace code = orlith::code;
namespace py = orlith::py;

namespace orlith::_corekit {

void corekit_register_code(nb::module_& m) {
  // Each item of versions must be a str holding JSON. It is parsed into records and built into a
  // new corpus that is seeded with the previous corpus's vocabulary and given the previous corpus
  // and records, so every entry after the first reflects reuse.
  m.def(
      "code_corpus_terms",
      [](nb::handle versions) {
        // Each text is one state of an agent's file-context list; the corpora
        // are built one after another as the question search keeps them.
        nb::object it = py::own(PyObject_GetIter(versions.ptr()));
        nb::object out = py::own(PyList_New(0));
        std::unique_ptr<code::Corpus> old;
        std::unique_ptr<orlith::json::Value> old_records;
        // PyIter_Next returns null both at the end and on an error, which is why check_no_error
        // runs once the loop ends.
        while (nb::object item = nb::steal(PyIter_Next(it.ptr()))) {
          Py_ssize_t n = 0;
          const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &n);
          py::check(data != nullptr);
          auto records = std::make_unique<orlith::json::Value>();
          py::parse_into(std::string_view(data, static_cast<std::size_t>(n)), *records);
          auto corpus = std::make_unique<code::Corpus>(old ? old->vocabulary() : nullptr);
          code::build_from_json(*corpus, *records, old.get(), old_records.get());
          // Both numbers are passed as Py_ssize_t to match the "n" format.
          nb::object pair =
              py::own(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(corpus->vocabulary()->size()),
                                    static_cast<Py_ssize_t>(corpus->terms())));
          py::check_int(PyList_Append(out.ptr(), pair.ptr()));
          old = std::move(corpus);
          // The records are kept alongside the corpus because the next build receives pointers to
          // both.
          old_records = std::move(records);
        }
        py::check_no_error();
        return py::as_result(out);
      },
      nb::arg("versions"),
      "[(vocabulary size, terms held)] after building a corpus of each list, each reusing the one before");
}

}  // namespace orlith::_corekit
