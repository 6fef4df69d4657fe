// JSON entry points of the internal module, for the tests and benchmarks.
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "orlith/core/json.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/pyjson.hpp"

namespace nb = nanobind;

namespace orlith::_corekit {

namespace {

using orlith::json::Style;

// A bytes-like argument, viewed for the duration of the call.
class BytesArg {
 public:
  // PyBUF_SIMPLE asks for one contiguous run of bytes, so bytes, bytearray and contiguous
  // memoryviews fit. The view stays valid until the destructor releases it, and copying is deleted
  // so it is released only once.
  explicit BytesArg(nb::handle h) {
    orlith::py::check_int(PyObject_GetBuffer(h.ptr(), &view_, PyBUF_SIMPLE));
  }
  ~BytesArg() { PyBuffer_Release(&view_); }
  BytesArg(const BytesArg&) = delete;
  BytesArg& operator=(const BytesArg&) = delete;
  std::string_view sv() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_;
};

// Makes a str whose maximum character is 127 and copies the bytes straight into it, so every byte
// of s must be below 128. It is used only for the JSON writer's output.
nb::object ascii_str(const std::string& s) {
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  orlith::py::check(o);
  std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
  return nb::steal(o);
}

// A parsed document kept in C++, to time the DOM writer and converter alone.
class Document {
 public:
  // Parsing happens once here, so later write() and to_python() calls time only the writer or the
  // converter.
  explicit Document(nb::handle data) {
    BytesArg b(data);
    orlith::py::parse_into(b.sv(), value_);
  }
  nb::object write(bool indent) const {
    std::string out;
    {
      // The writer touches only value_ and out, both C++ objects, so it runs without the GIL. The
      // str is built after the GIL is taken back.
      nb::gil_scoped_release nogil;
      orlith::json::write(value_, indent ? Style::Indent2 : Style::Compact, out);
    }
    return ascii_str(out);
  }
  nb::object to_python() const { return orlith::py::as_result(orlith::py::to_python(value_)); }
  size_t size() const { return value_.size(); }

 private:
  orlith::json::Value value_;
};

}  // namespace

void corekit_register_json(nb::module_& m) {
  m.def(
      "dumps_records",
      [](nb::handle obj) {
        // Both dumps entry points share one writer call and differ only in Style and the third
        // argument.
        return orlith::py::as_result(orlith::py::dumps_str(obj.ptr(), Style::Indent2, true));
      },
      nb::arg("obj").none(), "json.dumps(obj, indent=2, ensure_ascii=True, default=str)");
  m.def(
      "dumps_vectors",
      [](nb::handle obj) {
        return orlith::py::as_result(orlith::py::dumps_str(obj.ptr(), Style::Compact, false));
      },
      nb::arg("obj").none(), "json.dumps(obj)");
  m.def(
      "loads",
      [](nb::handle data) {
        // The buffer stays held while loads_bytes reads it and is released when the lambda
        // returns.
        BytesArg b(data);
        return orlith::py::as_result(orlith::py::loads_bytes(b.sv()));
      },
      nb::arg("data"), "json.loads(data.decode('utf-8'))");
  m.def(
      "roundtrip",
      [](nb::handle data, bool indent) {
        orlith::json::Value v;
        {
          // The inner scope releases the buffer as soon as parsing ends, before writing begins.
          BytesArg b(data);
          orlith::py::parse_into(b.sv(), v);
        }
        std::string out;
        orlith::json::write(v, indent ? Style::Indent2 : Style::Compact, out);
        return ascii_str(out);
      },
      nb::arg("data"), nb::arg("indent"), "Parse into the C++ document model, then write it.");
  m.def(
      "dom_loads",
      [](nb::handle data) {
        orlith::json::Value v;
        {
          BytesArg b(data);
          orlith::py::parse_into(b.sv(), v);
        }
        return orlith::py::as_result(orlith::py::to_python(v));
      },
      nb::arg("data"), "Parse into the C++ document model, then convert it to Python objects.");
  m.def(
      "dumps_via_dom",
      [](nb::handle obj, bool indent, bool default_str) {
        orlith::json::Value v;
        v = orlith::py::to_value(obj.ptr(), default_str);
        std::string out;
        orlith::json::write(v, indent ? Style::Indent2 : Style::Compact, out);
        return ascii_str(out);
      },
      nb::arg("obj").none(), nb::arg("indent"), nb::arg("default_str"),
      "Convert Python objects into the C++ document model, then write it.");
  m.def(
      "float_repr",
      [](double d) {
        std::string out;
        orlith::json::write_float_repr(d, out);
        return ascii_str(out);
      },
      nb::arg("x"), "float.__repr__(x)");
  m.def(
      "core_parse_error",
      [](nb::handle data) -> nb::object {
        BytesArg b(data);
        orlith::json::Value v;
        orlith::json::ParseError err;
        // Returns None when the C++ reader accepts data; otherwise it returns the error kind as an
        // int together with the reader's message.
        if (orlith::json::parse(b.sv(), v, err)) return nb::none();
        return nb::make_tuple(static_cast<int>(err.type), err.message);
      },
      nb::arg("data"), "The C++ reader's own error (kind, message) for data, or None.");

  // len() on a _Document gives the size of the top-level parsed value.
  nb::class_<Document>(m, "_Document")
      .def(nb::init<nb::handle>(), nb::arg("data"))
      .def("write", &Document::write, nb::arg("indent"))
      .def("to_python", &Document::to_python)
      .def("__len__", &Document::size);
}

}  // namespace orlith::_corekit
