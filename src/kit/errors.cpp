// Python errors from C++ failures (see errors.hpp).
#include "orlith/kit/errors.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "orlith/core/value_error.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/ref.hpp"

namespace orlith::py {

// With no errno, a plain OSError carries the message. Otherwise the path is decoded with the
// filesystem encoding; if that fails, the decoding error is what is left pending.
void set_os_error(const orlith::io::Error& e) {
  if (e.err == 0) {
    PyErr_SetString(PyExc_OSError, e.what());
    return;
  }
  nb::object filename =
      nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
  if (!filename) return;
  if (!e.reason.empty()) {
    // OSError(errno, reason, filename) picks its subclass from the errno, as
    // the platform's own failures do.
    nb::object exc =
        nb::steal(PyObject_CallFunction(PyExc_OSError, "isO", e.err, e.reason.c_str(), filename.ptr()));
    // Raises the instance under its own type, e.g. FileNotFoundError for ENOENT, not under bare
    // OSError.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    return;
  }
  // Without a reason the message comes from errno's standard text.
  errno = e.err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
}

// Attribute maps to AttributeError, Overflow to OverflowError, and every other type to TypeError.
void set_gather_error(const orlith::kw::GatherError& e) {
  PyObject* type = e.type == orlith::kw::GatherError::Type::Attribute  ? PyExc_AttributeError
                   : e.type == orlith::kw::GatherError::Type::Overflow ? PyExc_OverflowError
                                                                       : PyExc_TypeError;
  PyErr_SetString(type, e.message.c_str());
}

// Must be called from inside a catch block, since "throw;" rethrows the exception being handled. A
// Python error already pending is kept. Handlers are tried in order, so std::exception has to stay
// below the more specific std types.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const orlith::io::Error& e) {
    if (!PyErr_Occurred()) set_os_error(e);
  } catch (const std::bad_alloc&) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
  } catch (const std::overflow_error& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::out_of_range& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const orlith::kw::GatherError& e) {
    if (!PyErr_Occurred()) set_gather_error(e);
  } catch (const orlith::err::ValueError& e) {
    if (!PyErr_Occurred()) {
      nb::object m = nb::steal(capi::from_wtf8(e.what()));
      if (m) PyErr_SetObject(PyExc_ValueError, m.ptr());
    }
  } catch (const std::exception& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace orlith::py
