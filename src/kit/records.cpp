#include "orlith/kit/records.hpp"

#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"

namespace orlith::py {

namespace {

// The builtin type of each records::Type but OptionalStr, in its order.
constexpr const char* kBuiltinTypes[] = {"str", "int", "float", "bool", "list", "dict", "object"};

Ref type_of(PyObject* builtins, records::Type t) {
  if (t != records::Type::OptionalStr) return getattr(builtins, kBuiltinTypes[static_cast<int>(t)]);
  Ref optional = own(capi::import_attr("typing", "Optional"));
  Ref str_t = getattr(builtins, "str");
  return own(PyObject_GetItem(optional.get(), str_t.get()));
}

// The default's keyword and value for dataclasses.field(); null: required.
Ref default_of(PyObject* module, PyObject* builtins, const records::Field& f, const char*& keyword) {
  keyword = "default";
  switch (f.def) {
    case records::Default::Required:
      return Ref();
    case records::Default::Str:
      return str(f.text);
    case records::Default::Int:
      return own(PyLong_FromLongLong(static_cast<long long>(f.number)));
    case records::Default::Float:
      return own(PyFloat_FromDouble(f.number));
    case records::Default::Bool:
      return Ref::borrow(f.number != 0.0 ? Py_True : Py_False);
    case records::Default::None:
      return Ref::borrow(Py_None);
    case records::Default::List:
      keyword = "default_factory";
      return getattr(builtins, "list");
    case records::Default::Dict:
      keyword = "default_factory";
      return getattr(builtins, "dict");
    case records::Default::NewId:
      keyword = "default_factory";
      return getattr(module, "_new_id");
    case records::Default::Now:
      keyword = "default_factory";
      return getattr(module, "_now");
  }
  return Ref();
}

}  // namespace

Ref make_record_class(PyObject* module, const records::Schema& schema, PyObject* ns) {
  Ref dataclasses = own(capi::import_module("dataclasses"));
  Ref builtins = own(capi::import_module("builtins"));
  Ref field = getattr(dataclasses.get(), "field");
  Ref fields = own(PyList_New(0));
  for (const records::Field& f : schema.fields) {
    Ref name = str(f.name);
    Ref type = type_of(builtins.get(), f.type);
    const char* keyword = nullptr;
    Ref dflt = default_of(module, builtins.get(), f, keyword);
    Ref entry;
    if (dflt) {
      Ref no_args = own(PyTuple_New(0));
      Ref kwargs = own(PyDict_New());
      dict_set(kwargs.get(), keyword, dflt.get());
      Ref spec = own(PyObject_Call(field.get(), no_args.get(), kwargs.get()));
      entry = own(PyTuple_Pack(3, name.get(), type.get(), spec.get()));
    } else {
      entry = own(PyTuple_Pack(2, name.get(), type.get()));
    }
    check_int(PyList_Append(fields.get(), entry.get()));
  }
  Ref make = getattr(dataclasses.get(), "make_dataclass");
  Ref cls_name = str(schema.name);
  Ref args = own(PyTuple_Pack(2, cls_name.get(), fields.get()));
  Ref kwargs = own(PyDict_New());
  if (ns != nullptr) dict_set(kwargs.get(), "namespace", ns);
  Ref cls = own(PyObject_Call(make.get(), args.get(), kwargs.get()));
  Ref module_name = getattr(module, "__name__");
  setattr(cls.get(), "__module__", module_name.get());
  Ref doc = str(schema.doc);
  setattr(cls.get(), "__doc__", doc.get());
  setattr(module, schema.name, cls.get());
  return cls;
}

}  // namespace orlith::py
