// The packages' record classes (in the form of orlith/core/record_schema.hpp,
// each family's declared in its engine) made into dataclasses when a module
// loads. Throws nb::python_error, as the kit's
// throwing forms do.
#pragma once

#include <Python.h>

#include "orlith/api.hpp"
#include "orlith/core/record_schema.hpp"
#include "orlith/kit/ref.hpp"

namespace ORLITH_API orlith {
namespace py {

// dataclasses.make_dataclass(schema.name, fields, namespace=ns) with each
// field as (name, type[, dataclasses.field(default=... | default_factory=...)]);
// its __module__ is the module's __name__, its __doc__ the schema's text,
// and the module gets it under its name. The factories NewId and Now are the
// module's own `_new_id` and `_now`. `ns` may be null (no namespace).
nb::object make_record_class(PyObject* module, const records::Schema& schema, PyObject* ns = nullptr);

}  // namespace py
}  // namespace orlith
