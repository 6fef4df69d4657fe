/*
 * Builds a Python dataclass at runtime from a records::Schema and publishes it on the given
 * module. Each schema field becomes a (name, type) or (name, type, dataclasses.field(...)) tuple.
 * type_of picks the field's annotation, and default_of picks its default and whether that default
 * is a value or a factory. The list goes to dataclasses.make_dataclass, and the class then gets
 * the module's name, the schema's doc and a module attribute.
 */
#include "orlith/kit/records.hpp"

#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"

namespace orlith::py {

namespace {

// The builtin type of each records::Type but OptionalStr, in its order.
constexpr const char* kBuiltinTypes[] = {"str", "int", "float", "bool", "list", "dict", "object"};

nb::object type_of(PyObject* builtins, records::Type t) {
  // Types other than OptionalStr index kBuiltinTypes by their enum value, while OptionalStr is
  // built by subscripting typing.Optional with str.
  if (t != records::Type::OptionalStr) return getattr(builtins, kBuiltinTypes[static_cast<int>(t)]);
  nb::object optional = own(capi::import_attr("typing", "Optional"));
  nb::object str_t = getattr(builtins, "str");
  return own(PyObject_GetItem(optional.ptr(), str_t.ptr()));
}

// The default's keyword and value for dataclasses.field(); null: required.
nb::object default_of(PyObject* module, PyObject* builtins, const records::Field& f, const char*& keyword) {
  keyword = "default";
  switch (f.def) {
    case records::Default::Required:
      return nb::object();
    case records::Default::Str:
      return str(f.text);
    case records::Default::Int:
      // The cast truncates toward zero, so a number of 3.7 gives a default of 3.
      return own(PyLong_FromLongLong(static_cast<long long>(f.number)));
    case records::Default::Float:
      return own(PyFloat_FromDouble(f.number));
    case records::Default::Bool:
      return nb::borrow(f.number != 0.0 ? Py_True : Py_False);
    case records::Default::None:
      return nb::borrow(Py_None);
    case records::Default::List:
      // A factory gives each instance its own list or dict, and dataclasses rejects a plain list
      // or dict default.
      keyword = "default_factory";
      return getattr(builtins, "list");
    case records::Default::Dict:
      keyword = "default_factory";
      return getattr(builtins, "dict");
    case records::Default::NewId:
      keyword = "default_factory";
      // These factories are looked up on the module, so _new_id and _now must already exist there.
      return getattr(module, "_new_id");
    case records::Default::Now:
      keyword = "default_factory";
      return getattr(module, "_now");
  }
  // This is reached only for a value outside the listed enumerators, and that field is then
  // treated as required.
  return nb::object();
}

}  // namespace

nb::object make_record_class(PyObject* module, const records::Schema& schema, PyObject* ns) {
  nb::object dataclasses = own(capi::import_module("dataclasses"));
  nb::object builtins = own(capi::import_module("builtins"));
  nb::object field = getattr(dataclasses.ptr(), "field");
  nb::object fields = own(PyList_New(0));
  for (const records::Field& f : schema.fields) {
    nb::object name = str(f.name);
    nb::object type = type_of(builtins.ptr(), f.type);
    const char* keyword = nullptr;
    nb::object dflt = default_of(module, builtins.ptr(), f, keyword);
    nb::object entry;
    // make_dataclass raises TypeError when a required field follows one with a default, so
    // required schema fields must come first.
    if (dflt) {
      nb::object no_args = own(PyTuple_New(0));
      nb::object kwargs = own(PyDict_New());
      dict_set(kwargs.ptr(), keyword, dflt.ptr());
      nb::object spec = own(PyObject_Call(field.ptr(), no_args.ptr(), kwargs.ptr()));
      entry = own(PyTuple_Pack(3, name.ptr(), type.ptr(), spec.ptr()));
    } else {
      entry = own(PyTuple_Pack(2, name.ptr(), type.ptr()));
    }
    check_int(PyList_Append(fields.ptr(), entry.ptr()));
  }
  nb::object make = getattr(dataclasses.ptr(), "make_dataclass");
  nb::object cls_name = str(schema.name);
  nb::object args = own(PyTuple_Pack(2, cls_name.ptr(), fields.ptr()));
  nb::object kwargs = own(PyDict_New());
  // Extra class-body entries are passed through as make_dataclass's namespace argument.
  if (ns != nullptr) dict_set(kwargs.ptr(), "namespace", ns);
  nb::object cls = own(PyObject_Call(make.ptr(), args.ptr(), kwargs.ptr()));
  nb::object module_name = getattr(module, "__name__");
  setattr(cls.ptr(), "__module__", module_name.ptr());
  nb::object doc = str(schema.doc);
  setattr(cls.ptr(), "__doc__", doc.ptr());
  // This replaces any existing module attribute with the same name.
  setattr(module, schema.name, cls.ptr());
  return cls;
}

}  // namespace orlith::py
