// Diagnostics through sys.stdout / sys.stderr and logging (see streams.hpp).
#include "orlith/kit/streams.hpp"

#include "orlith/kit/args.hpp"
#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace capi {

// Looks sys.<stream_name> up on every call, so a stream swapped in later (for example by
// redirection) is the one written to. A missing or None stream makes the call a no-op that returns
// true. Printing goes through builtins.print with file=stream, so the object gets str() and
// print's line ending. A false result means a step failed and left its Python error set.
bool print_object(PyObject* obj, const char* stream_name) {
  PyObject* stream = PySys_GetObject(stream_name);  // borrowed
  if (stream == nullptr || stream == Py_None) return true;
  // PySys_GetObject gives a borrowed reference, and this strong one keeps the stream alive even if
  // sys.<name> is rebound while print runs.
  nb::object keep = nb::borrow(stream);
  nb::object builtins = nb::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  nb::object print = nb::steal(PyObject_GetAttrString(builtins.ptr(), "print"));
  if (!print) return false;
  nb::object args = nb::steal(PyTuple_Pack(1, obj));
  nb::object kwargs = nb::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.ptr(), "file", stream) < 0) return false;
  nb::object r = nb::steal(PyObject_Call(print.ptr(), args.ptr(), kwargs.ptr()));
  return static_cast<bool>(r);
}

namespace {
bool print_line(std::string_view line, const char* stream_name) {
  nb::object text = nb::steal(capi::from_wtf8(line));
  if (!text) return false;
  return print_object(text.ptr(), stream_name);
}
}  // namespace

bool print_stderr(std::string_view line) { return print_line(line, "stderr"); }
bool print_stdout(std::string_view line) { return print_line(line, "stdout"); }

// The logger is looked up by name on each call. The five named levels use the logger's own method;
// any other level value goes to logger.log(level, msg) with the number unchanged.
bool log(const char* logger_name, int level, std::string_view msg) {
  nb::object logging = nb::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  nb::object logger = nb::steal(PyObject_CallMethod(logging.ptr(), "getLogger", "s", logger_name));
  if (!logger) return false;
  nb::object text = nb::steal(capi::from_wtf8(msg));
  if (!text) return false;
  const char* method = nullptr;
  switch (level) {
    case DEBUG:
      method = "debug";
      break;
    case INFO:
      method = "info";
      break;
    case WARNING:
      method = "warning";
      break;
    case ERROR:
      method = "error";
      break;
    case CRITICAL:
      method = "critical";
      break;
    default:
      break;
  }
  nb::object r;
  if (method) {
    r = nb::steal(PyObject_CallMethod(logger.ptr(), method, "O", text.ptr()));
  } else {
    r = nb::steal(PyObject_CallMethod(logger.ptr(), "log", "iO", level, text.ptr()));
  }
  return static_cast<bool>(r);
}

}  // namespace capi
}  // namespace orlith::py
