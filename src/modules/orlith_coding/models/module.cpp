// norvane_mcp.orlith_coding.models: the code chunk record class, a plain
// dataclass whose fields follow the keys of a code chunk record.
#include <nanobind/nanobind.h>

#include "orlith/glue/kit.hpp"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(models, m) {
  m.doc() = "Record classes of the code-context family.";
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object builtins = nb::module_::import_("builtins");
  nb::object field = dc.attr("field");
  nb::object str_t = builtins.attr("str"), int_t = builtins.attr("int"), list_t = builtins.attr("list"),
             obj_t = builtins.attr("object");
  nb::list fields;
  auto add = [&](const char* name, nb::handle type, nb::object dflt) {
    fields.append(nb::make_tuple(nb::str(name), type, dflt));
  };
  add("name", str_t, field("default"_a = nb::str("")));
  add("type", str_t, field("default"_a = nb::str("")));
  add("content", str_t, field("default"_a = nb::str("")));
  add("summary", str_t, field("default"_a = nb::str("")));
  add("keywords", list_t, field("default_factory"_a = list_t));
  add("start_line", int_t, field("default"_a = nb::int_(0)));
  add("end_line", int_t, field("default"_a = nb::int_(0)));
  add("hash_id", str_t, field("default"_a = nb::str("")));
  add("embedding_id", str_t, field("default"_a = nb::str("")));
  add("vector", obj_t, field("default"_a = nb::none()));
  nb::object cls = dc.attr("make_dataclass")("CodeChunk", fields);
  cls.attr("__module__") = m.attr("__name__");
  cls.attr("__doc__") = nb::str("One chunk of a source file (class, function or method).");
  m.attr("CodeChunk") = cls;
  orlith::py::check(orlith::py::enable_signatures(m.ptr()));
}
