// Text rules, numbers, clock, ids, files and argument kit, exposed for the
// test suite and the benchmarks.
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "orlith/core/clock.hpp"
#include "orlith/core/fileio.hpp"
#include "orlith/core/ids.hpp"
#include "orlith/core/numeric.hpp"
#include "orlith/core/text.hpp"
#include "orlith/engine/objstore/dag_store.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/errors.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/ref.hpp"
#include "orlith/kit/streams.hpp"

namespace nb = nanobind;
namespace py = orlith::py;
namespace text = orlith::text;
namespace num = orlith::num;

namespace orlith::_corekit {

namespace {

// Every text result goes through py::str and then as_result, the same path each text binding here
// uses.
nb::object str_out(std::string_view s) { return py::as_result(py::str(s)); }

// Converts a path argument with fs_path into a std::string, which lets the file bindings hand
// plain strings to orlith::io and, where they do, drop the GIL.
std::string path_arg(nb::handle h) {
  std::string p;
  p = py::fs_path(h.ptr());
  return p;
}

// Runs f and turns an orlith::io::Error into a Python error through raise_os_error; other
// exceptions pass on unchanged. The return type follows f, so void and value-returning calls share
// it.
template <class F>
auto io_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const orlith::io::Error& e) {
    py::raise_os_error(e);
  }
}

// Maps the kind names the tests pass to py::Kind; a name outside the seven listed goes to
// raise_value with "unknown kind".
py::Kind kind_arg(const std::string& k) {
  if (k == "str") return py::Kind::Str;
  if (k == "list") return py::Kind::List;
  if (k == "dict") return py::Kind::Dict;
  if (k == "set") return py::Kind::Set;
  if (k == "int") return py::Kind::Int;
  if (k == "float") return py::Kind::Float;
  if (k == "bool") return py::Kind::Bool;
  orlith::py::raise_value("unknown kind");
}

}  // namespace

void corekit_register_text(nb::module_& m) {
  // --- text -----------------------------------------------------------------
  m.def(
      "lower", [](nb::handle s) { return str_out(text::lower(py::str_arg(s, "lower", "s"))); },
      nb::arg("s").none());
  // Returns a new Python list with one str per part, in the order text::split gives them.
  m.def(
      "split",
      [](nb::handle s) {
        std::string v = py::str_arg(s, "split", "s");
        auto parts = text::split(v);
        nb::list out;
        for (auto p : parts) out.append(str_out(p));
        return out;
      },
      nb::arg("s").none());
  m.def(
      "strip", [](nb::handle s) { return str_out(text::strip(py::str_arg(s, "strip", "s"))); },
      nb::arg("s").none());
  m.def(
      "lstrip", [](nb::handle s) { return str_out(text::lstrip(py::str_arg(s, "lstrip", "s"))); },
      nb::arg("s").none());
  m.def(
      "rstrip", [](nb::handle s) { return str_out(text::rstrip(py::str_arg(s, "rstrip", "s"))); },
      nb::arg("s").none());
  // Each predicate takes its code point as an unsigned 32-bit int, so tests can probe any such
  // value, including ones past the Unicode range.
  m.def("isspace", [](std::uint32_t c) { return text::is_space(c); }, nb::arg("cp"));
  m.def("isalnum", [](std::uint32_t c) { return text::is_alnum(c); }, nb::arg("cp"));
  m.def("isalpha", [](std::uint32_t c) { return text::is_alpha(c); }, nb::arg("cp"));
  m.def("isupper", [](std::uint32_t c) { return text::is_upper(c); }, nb::arg("cp"));
  m.def("isword", [](std::uint32_t c) { return text::is_word(c); }, nb::arg("cp"));
  m.def("digit_value", [](std::uint32_t c) { return text::digit_value(c); }, nb::arg("cp"));
  // Code points (in order) for which the predicate holds, over [lo, hi).
  m.def(
      "scan",
      [](const std::string& pred, std::uint32_t lo, std::uint32_t hi) {
        // The predicate is picked by name from four; any other name goes to raise_value. The range
        // is half-open: scan("isspace", 9, 14) tests 9 through 13 and never 14, and lo >= hi gives
        // an empty list.
        bool (*f)(char32_t) noexcept = nullptr;
        if (pred == "isalnum")
          f = text::is_alnum;
        else if (pred == "isupper")
          f = text::is_upper;
        else if (pred == "isspace")
          f = text::is_space;
        else if (pred == "isalpha")
          f = text::is_alpha;
        else
          orlith::py::raise_value("unknown predicate");
        std::vector<std::uint32_t> out;
        for (std::uint32_t c = lo; c < hi; ++c)
          if (f(c)) out.push_back(c);
        return out;
      },
      nb::arg("pred"), nb::arg("lo"), nb::arg("hi"));
  // length and the other str bindings accept None at the binding, so None reaches str_arg, which
  // is given the function and parameter names for its checks.
  m.def(
      "length", [](nb::handle s) { return text::length(py::str_arg(s, "length", "s")); },
      nb::arg("s").none());
  m.def(
      "slice",
      [](nb::handle s, nb::handle start, nb::handle stop) {
        std::string v = py::str_arg(s, "slice", "s");
        // start and stop are each read with int_arg under their own names before text::slice cuts
        // v.
        return str_out(
            text::slice(v, py::int_arg(start, "slice", "start"), py::int_arg(stop, "slice", "stop")));
      },
      nb::arg("s").none(), nb::arg("start").none(), nb::arg("stop").none());
  m.def(
      "contains",
      [](nb::handle hay, nb::handle needle) {
        return text::contains(py::str_arg(hay, "contains", "hay"), py::str_arg(needle, "contains", "needle"));
      },
      nb::arg("hay").none(), nb::arg("needle").none());
  m.def(
      "sanitize_id",
      [](nb::handle s) { return str_out(text::sanitize_id(py::str_arg(s, "sanitize_id", "agent_id"))); },
      nb::arg("agent_id").none());

  // --- numbers ----------------------------------------------------------------
  m.def(
      "round3",
      [](nb::handle x) {
        double d = py::float_arg(x, "round3", "x");
        return num::round3(d);
      },
      nb::arg("x").none());
  // The output has the same length and order as xs, and each entry is rounded by the same
  // num::round3 that round3 uses.
  m.def(
      "round3_many",
      [](const std::vector<double>& xs) {
        std::vector<double> out(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) out[i] = num::round3(xs[i]);
        return out;
      },
      nb::arg("xs"));
  m.def(
      "slice_bounds",
      [](std::size_t len, nb::handle start, nb::handle stop) {
        // The bounds come back as a (begin, end) tuple.
        auto b = num::slice_bounds(len, py::int_arg(start, "slice_bounds", "start"),
                                   py::int_arg(stop, "slice_bounds", "stop"));
        return nb::make_tuple(b.begin, b.end);
      },
      nb::arg("length"), nb::arg("start").none(), nb::arg("stop").none());
  m.def(
      "first_n",
      [](std::size_t len, nb::handle n) { return num::first_n(len, py::int_arg(n, "first_n", "n")); },
      nb::arg("length"), nb::arg("n").none());
  m.def(
      "offset_limit_bounds",
      [](std::size_t len, nb::handle offset, nb::handle limit) {
        // Offset and limit are kept as Python ints so that int_sum_of forms their sum before
        // narrowing; offset alone is narrowed with saturate_int. For length 10, offset 4 and limit
        // 3, this asks slice_bounds for 4 to 7 within 10.
        nb::object off = py::int_arg_object(offset, "offset_limit_bounds", "offset");
        nb::object lim = py::int_arg_object(limit, "offset_limit_bounds", "limit");
        const std::int64_t stop = py::int_sum_of(off.ptr(), lim.ptr());
        auto b = num::slice_bounds(len, py::saturate_int(off.ptr()), stop);
        return nb::make_tuple(b.begin, b.end);
      },
      nb::arg("length"), nb::arg("offset").none(), nb::arg("limit").none());
  m.def(
      "rank_descending",
      [](const std::vector<double>& keys) -> nb::object {
        std::vector<std::size_t> order;
        // Returns None when num::rank_descending reports it cannot rank the keys; otherwise it
        // returns the list of indices written to order.
        if (!num::rank_descending(keys.data(), keys.size(), order)) return nb::none();
        return nb::cast(order);
      },
      nb::arg("keys"));

  // --- clock and ids ------------------------------------------------------------
  m.def("now_iso", [] { return orlith::clock::now_iso(); });
  m.def(
      "datetime_plus",
      [](int y, int mo, int d, int h, int mi, int s, int us, std::int64_t days, std::int64_t seconds,
         std::int64_t micros) {
        // The seven fields build a LocalDateTime. plus shifts it by days, seconds and
        // microseconds, with the last two defaulting to 0, and the result comes back as isoformat
        // text.
        orlith::clock::LocalDateTime t{y, mo, d, h, mi, s, us};
        return t.plus(days, seconds, micros).isoformat();
      },
      nb::arg("year"), nb::arg("month"), nb::arg("day"), nb::arg("hour"), nb::arg("minute"),
      nb::arg("second"), nb::arg("microsecond"), nb::arg("days"), nb::arg("seconds") = 0,
      nb::arg("microseconds") = 0);
  // Builds a date from year, month and day only and returns its toordinal value.
  m.def("datetime_ordinal",
        [](int y, int mo, int d) { return orlith::clock::LocalDateTime{y, mo, d}.toordinal(); });
  m.def("uuid4", [] { return orlith::ids::uuid4(); });
  // The hash covers the raw bytes. They are read through c_str and size, so embedded zero bytes
  // count.
  m.def(
      "sha256_hex",
      [](nb::bytes data) { return orlith::ids::sha256_hex(std::string_view(data.c_str(), data.size())); },
      nb::arg("data"));

  // --- files --------------------------------------------------------------------
  m.def(
      "write_atomic",
      [](nb::handle path, nb::bytes data) {
        // Path and data are copied into std::string first because the write below runs with the
        // GIL released and must not touch Python objects.
        std::string p = path_arg(path);
        std::string d(data.c_str(), data.size());
        io_call([&] {
          // The GIL release lives inside the lambda, so the GIL is held again before io_call's
          // handler raises the Python error.
          py::GilRelease nogil;
          orlith::io::write_atomic(p, d);
        });
      },
      nb::arg("path"), nb::arg("data"));
  m.def(
      "append_before_tail",
      [](nb::handle path, nb::bytes tail, nb::bytes entry) {
        std::string p = path_arg(path);
        std::string t(tail.c_str(), tail.size()), e(entry.c_str(), entry.size());
        return io_call([&] {
          py::GilRelease nogil;
          return orlith::io::append_before_tail(p, t, e);
        });
      },
      nb::arg("path"), nb::arg("tail"), nb::arg("entry"));
  m.def(
      "recover_append",
      [](nb::handle path) {
        std::string p = path_arg(path);
        // Unlike the two bindings above, recover_append runs with the GIL held.
        return io_call([&] { return orlith::io::recover_append(p); });
      },
      nb::arg("path"));
  // undo_path is not wrapped in io_call, and the path it computes is turned back into a Python
  // object by fs_decode.
  m.def(
      "undo_path",
      [](nb::handle path) { return py::as_result(py::fs_decode(orlith::io::undo_path(path_arg(path)))); },
      nb::arg("path"));
  m.def(
      "read_file",
      [](nb::handle path) {
        std::string p = path_arg(path);
        std::string d = io_call([&] { return orlith::io::read_file(p); });
        // The file contents come back as a bytes object copied from d.
        return nb::bytes(d.data(), d.size());
      },
      nb::arg("path"));
  m.def(
      "mkdir",
      [](nb::handle path, bool parents, bool exist_ok) {
        std::string p = path_arg(path);
        // parents and exist_ok default to false and go straight to orlith::io::mkdir.
        io_call([&] { orlith::io::mkdir(p, parents, exist_ok); });
      },
      nb::arg("path"), nb::arg("parents") = false, nb::arg("exist_ok") = false);
  m.def(
      "remove_tree",
      [](nb::handle path) {
        std::string p = path_arg(path);
        io_call([&] { orlith::io::remove_tree(p); });
      },
      nb::arg("path"));
  m.def(
      "list_dir",
      [](nb::handle path) {
        std::string p = path_arg(path);
        auto names = io_call([&] { return orlith::io::list_dir(p); });
        nb::list out;
        // Each directory entry is decoded separately with fs_decode.
        for (const auto& n : names) out.append(py::as_result(py::fs_decode(n)));
        return out;
      },
      nb::arg("path"));
  // exists, is_dir and is_file call orlith::io without io_call. is_dir and is_file pass
  // follow_symlinks through, and it defaults to true.
  m.def("exists", [](nb::handle path) { return orlith::io::exists(path_arg(path)); }, nb::arg("path"));
  m.def(
      "is_dir", [](nb::handle path, bool follow) { return orlith::io::is_dir(path_arg(path), follow); },
      nb::arg("path"), nb::arg("follow_symlinks") = true);
  m.def(
      "is_file", [](nb::handle path, bool follow) { return orlith::io::is_file(path_arg(path), follow); },
      nb::arg("path"), nb::arg("follow_symlinks") = true);

  // --- the interpreter kit ------------------------------------------------------------
  // A C++ exception that leaves a bound function with no guard: the library's
  // translator maps it as a guard would.
  m.def(
      "throw_unguarded",
      [](std::string kind) {
        // Each kind throws a different C++ exception type with no catch here, so the module's
        // exception translator picks the Python error. An unknown kind throws std::runtime_error.
        if (kind == "os") throw orlith::io::Error(ENOENT, "/no/such/file");
        if (kind == "value") throw std::invalid_argument("bad value");
        if (kind == "range") throw std::out_of_range("out of range");
        if (kind == "overflow") throw std::overflow_error("too large");
        if (kind == "memory") throw std::bad_alloc();
        if (kind == "store") throw orlith::objstore::StoreError("Object not found: abc");
        throw std::runtime_error("plain failure");
      },
      nb::arg("kind"));
  // The arg_* bindings accept None at the binding level, so every value, None included, reaches
  // the kit's own argument readers.
  m.def("arg_int", [](nb::handle o) { return py::int_arg(o, "arg_int", "value"); }, nb::arg("value").none());
  m.def(
      "arg_int_object",
      [](nb::handle o) { return py::as_result(py::int_arg_object(o, "arg_int_object", "value")); },
      nb::arg("value").none());
  m.def(
      "arg_float",
      [](nb::handle o) {
        double d = py::float_arg(o, "arg_float", "value");
        return d;
      },
      nb::arg("value").none());
  m.def("arg_truth", [](nb::handle o) { return py::truth(o.ptr()); }, nb::arg("value").none());
  m.def(
      "arg_opt_bool", [](nb::handle o) { return py::opt_bool_arg(o, "arg_opt_bool", "value"); },
      nb::arg("value").none());
  m.def(
      "arg_str",
      [](nb::handle o, bool allow_none) -> nb::object {
        // allow_none selects the reader: str_arg when false, or opt_str_arg when true, whose empty
        // result becomes None.
        if (!allow_none) return str_out(py::str_arg(o, "arg_str", "value"));
        std::optional<std::string> s = py::opt_str_arg(o, "arg_str", "value");
        if (!s) return nb::none();
        return str_out(*s);
      },
      nb::arg("value").none(), nb::arg("allow_none") = false);
  m.def(
      "check_arg",
      [](nb::handle o, const std::string& kind, bool allow_none) {
        // The kind name is mapped first, so an unknown name stops before the value is checked.
        py::kind_arg(o, kind_arg(kind), "check_arg", "value", allow_none);
      },
      nb::arg("value").none(), nb::arg("kind"), nb::arg("allow_none") = false);
  m.def(
      "check_result",
      [](nb::handle o, const std::string& kind) {
        // The object itself is returned as a new reference once result_of_kind has looked at it.
        py::result_of_kind(o.ptr(), kind_arg(kind), "check_result");
        return nb::borrow(o);
      },
      nb::arg("value").none(), nb::arg("kind"));
  m.def(
      "int_result", [](nb::handle o) { return py::as_result(py::int_result_of(o.ptr(), "int_result")); },
      nb::arg("value").none());
  m.def(
      "print_stderr", [](nb::handle line) { py::print_stderr(py::str_arg(line, "print_stderr", "line")); },
      nb::arg("line").none());
  m.def(
      "print_stdout", [](nb::handle line) { py::print_stdout(py::str_arg(line, "print_stdout", "line")); },
      nb::arg("line").none());
  m.def(
      "log",
      [](const std::string& logger, int level, nb::handle msg) {
        // The level number is passed through unchanged, so levels other than the five named ones
        // reach logger.log.
        py::log(logger.c_str(), level, py::str_arg(msg, "log", "msg"));
      },
      nb::arg("logger"), nb::arg("level"), nb::arg("msg").none());
  m.def(
      "import_module", [](const std::string& name) { return py::as_result(py::import_module(name.c_str())); },
      nb::arg("name"));
  m.def(
      "import_attr",
      [](const std::string& module, const std::string& name) {
        return py::as_result(py::import_attr(module.c_str(), name.c_str()));
      },
      nb::arg("module"), nb::arg("name"));
  m.def("make_path", [](nb::handle s) { return py::as_result(py::make_path(path_arg(s))); }, nb::arg("path"));
  m.def(
      "make_absolute_path", [](nb::handle s) { return py::as_result(py::make_absolute_path(s.ptr())); },
      nb::arg("path"));
  // Calls fn() while holding a process-wide mutex taken through
  // lock_without_gil (plain or re-entrant), for the lock tests.
  m.def(
      "locked_call",
      [](nb::handle fn, bool recursive) {
        // Both mutexes are function-local statics, shared by every call in the process.
        static std::mutex plain;
        static std::recursive_mutex reentrant;
        if (recursive) {
          // The lock is held through fn's call and released when lk leaves scope, after as_result
          // has produced the return value. The re-entrant mutex lets fn call
          // locked_call(recursive=True) again on the same thread.
          auto lk = py::lock_without_gil(reentrant);
          return py::as_result(PyObject_CallNoArgs(fn.ptr()));
        }
        auto lk = py::lock_without_gil(plain);
        return py::as_result(PyObject_CallNoArgs(fn.ptr()));
      },
      nb::arg("fn"), nb::arg("recursive") = false);
  // Builds an orlith::io::Error from err and the converted path and hands it to raise_os_error,
  // the same route io_call uses.
  m.def(
      "raise_os_error",
      [](int err, nb::handle path) { py::raise_os_error(orlith::io::Error(err, path_arg(path))); },
      nb::arg("err"), nb::arg("path"));
}

}  // namespace orlith::_corekit
