// Diagnostics through sys.stdout / sys.stderr and logging (see streams.hpp).
#include "orlith/kit/streams.hpp"

#include "orlith/kit/args.hpp"
#include "orlith/kit/ref.hpp"

namespace orlith::py {
namespace capi {

bool print_object(PyObject* obj, const char* stream_name) {
  PyObject* stream = PySys_GetObject(stream_name);  // borrowed
  if (stream == nullptr || stream == Py_None) return true;
  Ref keep = Ref::borrow(stream);
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  Ref print = Ref::steal(PyObject_GetAttrString(builtins.get(), "print"));
  if (!print) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, obj));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "file", stream) < 0) return false;
  Ref r = Ref::steal(PyObject_Call(print.get(), args.get(), kwargs.get()));
  return static_cast<bool>(r);
}

namespace {
bool print_line(std::string_view line, const char* stream_name) {
  Ref text = Ref::steal(capi::from_wtf8(line));
  if (!text) return false;
  return print_object(text.get(), stream_name);
}
}  // namespace

bool print_stderr(std::string_view line) { return print_line(line, "stderr"); }
bool print_stdout(std::string_view line) { return print_line(line, "stdout"); }

bool log(const char* logger_name, int level, std::string_view msg) {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", logger_name));
  if (!logger) return false;
  Ref text = Ref::steal(capi::from_wtf8(msg));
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
  Ref r;
  if (method) {
    r = Ref::steal(PyObject_CallMethod(logger.get(), method, "O", text.get()));
  } else {
    r = Ref::steal(PyObject_CallMethod(logger.get(), "log", "iO", level, text.get()));
  }
  return static_cast<bool>(r);
}

}  // namespace capi
}  // namespace orlith::py
