// Raising Python errors from C++ failures.
#pragma once

#include <Python.h>

#include "orlith/api.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/keyword_score.hpp"

namespace ORLITH_API orlith {
namespace py {

// Raises the OSError subclass of e.err (FileNotFoundError, PermissionError,
// FileExistsError, IsADirectoryError, ...) with Python's text, e.g.
// "[Errno 2] No such file or directory: '/x/y'"; the filename is the path
// decoded as os.fsdecode does. An error without errno raises OSError(what()).
void set_os_error(const orlith::io::Error& e);

// Sets the interpreter's error that a recorded kw::GatherError stands for:
// AttributeError, OverflowError, else TypeError, with its message.
void set_gather_error(const orlith::kw::GatherError& e);

// Sets the Python error for the C++ exception being handled (call inside a
// catch block): io::Error -> OSError subclass, std::bad_alloc -> MemoryError,
// std::overflow_error -> OverflowError, std::out_of_range / std::invalid_argument
// -> ValueError, kw::GatherError as set_gather_error, other std::exception
// -> RuntimeError. A Python error already
// set is kept.
void set_error_from_current_exception() noexcept;

}  // namespace py
}  // namespace orlith
