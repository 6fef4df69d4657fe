// The memories of one search as their owner (the memory store) holds them:
// the vector index and the retriever read C++ data through this interface,
// and make Python maps only for the memories that need one (the results, a
// memory whose vector must be made now).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "orlith/api.hpp"
#include "orlith/core/keyword_score.hpp"
#include "orlith/kit/kit.hpp"

namespace ORLITH_API orlith {
namespace embedvault {

// The memories of one search, in their order.
class MemorySource {
 public:
  virtual std::size_t size() const noexcept = 0;
  // The memory's "id" as WTF-8 when the memory is a map whose "id" is a
  // text; false when only the memory as an object can answer (object()).
  virtual bool id_text(std::size_t i, std::string_view& out) const noexcept = 0;
  // The memory as the map a list of them would hold; a Python error is
  // raised as nb::python_error.
  virtual nb::object object(std::size_t i) const = 0;
  // The memory's lower-cased texts for keyword scoring (the core's rule),
  // or null when only the memory as an object can answer (its texts are
  // then read from object(i), which raises what the interpreter would).
  virtual const kw::Fields* fields(std::size_t i) const noexcept = 0;

 protected:
  ~MemorySource() = default;
};

// Every memory of the source as a map, in a new list.
inline nb::object source_list(const MemorySource& src) {
  nb::object out = py::own(PyList_New(static_cast<Py_ssize_t>(src.size())));
  for (std::size_t i = 0; i < src.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), src.object(i).release().ptr());
  return out;
}

}  // namespace embedvault
}  // namespace orlith
