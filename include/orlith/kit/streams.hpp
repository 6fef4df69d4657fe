// Diagnostics through the interpreter's own streams and logging, so that
// redirect_stdout/redirect_stderr, capsys, caplog and handlers see them.
#pragma once

#include <Python.h>

#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace py {

// Python logging levels.
enum LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The C API form (false with a Python error set); the throwing forms are in
// kit.hpp.
namespace capi {

// print(line, file=sys.stderr) / print(line, file=sys.stdout): looked up at
// call time; nothing happens when the stream is None or missing. `line` is
// WTF-8 text. False (Python error set) when the write fails, e.g.
// UnicodeEncodeError on an ASCII stream.
bool print_stderr(std::string_view line);
bool print_stdout(std::string_view line);
// print(obj, file=<sys.name>) for any object.
bool print_object(PyObject* obj, const char* stream_name);

// logging.getLogger(logger_name).log(level, msg): `msg` is passed as the
// message object (no %-formatting of its content). False on a Python error.
bool log(const char* logger_name, int level, std::string_view msg);
inline bool log_error(const char* logger_name, std::string_view msg) { return log(logger_name, ERROR, msg); }
inline bool log_warning(const char* logger_name, std::string_view msg) {
  return log(logger_name, WARNING, msg);
}

}  // namespace capi

}  // namespace py
}  // namespace orlith
