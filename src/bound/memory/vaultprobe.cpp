// The probe's program (norvane_mcp.orlith.vaultprobe): its steps and its run.
// It builds a store in the scratch folder "./.orlith_test_data", adds five
// sample memories for one agent, runs keyword and hybrid searches, prints the
// vector statistics and asks whether to remove the folder (a closed input
// answers "no").
//
// Everything the probe does is a call into the interpreter (the store, the
// streams, console input, folder removal), so it is written against Python
// objects throughout and keeps Python's statement semantics: printing goes
// through sys.stdout as print() does, values are shown with format(), module
// names (the store class, the step functions) are looked up at call time, and
// try/except/finally keep the handled exception visible to what runs inside
// them (so errors raised there chain onto it).
#include "orlith/bound/memory/vaultprobe.hpp"

#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "orlith/engine/memory/probe_script.hpp"
#include "orlith/kit/imports.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/streams.hpp"

namespace nb = nanobind;
using orlith::py::Handling;

namespace orlith::vaultprobe {
namespace {

using memory::kAgentId;
using memory::kRule;
using memory::kScratch;
using memory::Sample;

// ---------------------------------------------------------------------------
// Interpreter helpers (the kit's, throwing nb::python_error on a Python error).

namespace py = orlith::py;
using py::as_result;

nb::object text(const char* utf8) { return as_result(py::str(utf8)); }

// print(value) to sys.stdout, looked up at every call.
void print_value(nb::handle value) { py::print_object(value.ptr(), "stdout"); }
void print_value(const char* utf8) { print_value(text(utf8)); }

// format(value, spec): what an f-string field shows.
nb::object shown(nb::handle value, const char* spec = "") {
  nb::object s = text(spec);
  return as_result(PyObject_Format(value.ptr(), s.ptr()));
}

// Concatenation of texts (every part is a str).
nb::object join(std::initializer_list<nb::handle> parts) {
  nb::object list = as_result(PyList_New(0));
  for (nb::handle p : parts) py::check_int(PyList_Append(list.ptr(), p.ptr()));
  nb::object empty = text("");
  return as_result(PyUnicode_Join(empty.ptr(), list.ptr()));
}

// value[:n]
nb::object head(nb::handle value, long n) {
  nb::object stop = as_result(PyLong_FromLong(n));
  nb::object slice = as_result(PySlice_New(Py_None, stop.ptr(), Py_None));
  return as_result(PyObject_GetItem(value.ptr(), slice.ptr()));
}

// result.get(key, default)
nb::object get(nb::handle result, const char* key, nb::handle dflt) {
  return as_result(py::item(result.ptr(), key, dflt.ptr()));
}

bool truth(nb::handle value) { return py::truth(value.ptr()); }

nb::object import(const char* name) { return as_result(PyImport_ImportModule(name)); }

// A module-level name, looked up at call time: the module's dict, then the
// builtins; NameError when neither has it.
nb::object global(nb::handle globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals.ptr(), name);  // borrowed
  if (v) return nb::borrow(v);
  py::check_no_error();
  nb::object builtins = import("builtins");
  PyObject* b = PyObject_GetAttrString(builtins.ptr(), name);
  if (b) return nb::steal(b);
  py::check(PyErr_ExceptionMatches(PyExc_AttributeError));
  PyErr_Clear();
  py::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

// f(*args, **kwargs)
nb::object call(nb::handle f, nb::handle args, nb::handle kwargs = nb::handle()) {
  return as_result(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object tuple_of(std::initializer_list<nb::handle> items) {
  nb::object t = as_result(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (nb::handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, nb::borrow(h).release().ptr());
  return t;
}

void set_item(nb::handle dict, const char* key, nb::handle value) {
  py::check_int(PyDict_SetItemString(dict.ptr(), key, value.ptr()));
}

bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

}  // namespace

// ---------------------------------------------------------------------------
// The program.

namespace {

void frame(const char* title) {
  print_value(join({text("\n"), text(kRule)}));
  print_value(title);
  print_value(kRule);
}

void query_line(nb::handle query) { print_value(join({text("\n  Query: '"), query, text("'")})); }

// The snippet of a result: its restatement cut to 50 characters.
nb::object snippet(nb::handle result) {
  nb::object empty = text("");
  return shown(head(get(result, "lossless_restatement", empty), memory::kSnippet));
}

// search(agent id, query, top_k=3)
nb::object search(nb::handle store, const char* method, nb::handle agent, nb::handle query) {
  nb::object f = as_result(PyObject_GetAttrString(store.ptr(), method));
  nb::object kwargs = as_result(PyDict_New());
  nb::object top_k = as_result(PyLong_FromLong(memory::kTopK));
  set_item(kwargs, "top_k", top_k);
  return call(f, tuple_of({agent, query}), kwargs);
}

}  // namespace

nb::object test_recallbook_with_vectors(nb::handle g) {
  frame("Test 1: Memory Store with Vector Search");
  nb::object cls = global(g, "LocalRecallbook");
  nb::object kwargs = as_result(PyDict_New());
  set_item(kwargs, "root_path", text(kScratch));
  set_item(kwargs, "enable_vectors", Py_True);
  nb::object empty_args = as_result(PyTuple_New(0));
  nb::object store = call(cls, empty_args, kwargs);
  print_value("\xE2\x9C\x93 Memory store created");
  print_value(
      join({text("  Root path: "), shown(as_result(PyObject_GetAttrString(store.ptr(), "root_path")))}));
  print_value(join({text("  Vectors enabled: "),
                    shown(as_result(PyObject_GetAttrString(store.ptr(), "enable_vectors")))}));

  nb::object count = as_result(PyLong_FromSize_t(memory::samples().size()));
  print_value(join({text("\n  Adding "), shown(count), text(" test memories...")}));
  for (const Sample& s : memory::samples()) {
    nb::object add = as_result(PyObject_GetAttrString(store.ptr(), "add_memory"));
    nb::object keywords = as_result(PyList_New(0));
    for (const char* k : s.keywords) {
      if (k == nullptr) break;
      py::check_int(PyList_Append(keywords.ptr(), text(k).ptr()));
    }
    nb::object topic = text(s.topic);
    nb::object kw = as_result(PyDict_New());
    set_item(kw, "agent_id", global(g, "TEST_AGENT_ID"));
    set_item(kw, "content", text(s.content));
    set_item(kw, "lossless_restatement", text(s.restatement));
    set_item(kw, "keywords", keywords);
    set_item(kw, "topic", topic);
    nb::object memory_id = call(add, empty_args, kw);
    print_value(
        join({text("  \xE2\x9C\x93 Added: "), shown(head(memory_id, 8)), text("... - "), shown(topic)}));
  }
  return store;
}

void test_keyword_search(nb::handle g, nb::handle store) {
  frame("Test 2: Keyword Search");
  nb::object zero = as_result(PyLong_FromLong(0));
  for (const char* q : memory::keyword_queries()) {
    nb::object query = text(q);
    query_line(query);
    nb::object results = search(store, "search_memory", global(g, "TEST_AGENT_ID"), query);
    if (truth(results)) {
      nb::object it = as_result(PyObject_GetIter(results.ptr()));
      long i = 0;
      while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object r = nb::steal(item);
        nb::object number = shown(as_result(PyLong_FromLong(++i)));
        nb::object score = shown(get(r, "score", zero), ".3f");
        nb::object snip = snippet(r);
        print_value(join({text("    "), number, text(". ["), score, text("] "), snip, text("...")}));
      }
      py::check_no_error();
    } else {
      print_value("    No results found");
    }
  }
}

// The lines of one hybrid query; errors go to the caller.
namespace {

void hybrid_query(nb::handle g, nb::handle store, nb::handle query) {
  nb::object zero = as_result(PyLong_FromLong(0));
  nb::object results = search(store, "hybrid_search_memory", global(g, "TEST_AGENT_ID"), query);
  if (!truth(results)) {
    print_value("    No results found");
    return;
  }
  nb::object it = as_result(PyObject_GetIter(results.ptr()));
  long i = 0;
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nb::object r = nb::steal(item);
    nb::object number = shown(as_result(PyLong_FromLong(++i)));
    if (truth(get(r, "hybrid_score", Py_None))) {
      nb::object h = shown(get(r, "hybrid_score", zero), ".3f");
      nb::object s = shown(get(r, "semantic_score", zero), ".3f");
      nb::object k = shown(get(r, "keyword_score", zero), ".3f");
      nb::object snip = snippet(r);
      print_value(join({text("    "), number, text(". [H:"), h, text(" S:"), s, text(" K:"), k, text("] "),
                        snip, text("...")}));
    } else {
      nb::object score = shown(get(r, "score", zero), ".3f");
      nb::object snip = snippet(r);
      print_value(join({text("    "), number, text(". [score:"), score, text("] "), snip,
                        text("... (keyword fallback)")}));
    }
  }
  py::check_no_error();
}

}  // namespace

void test_hybrid_search(nb::handle g, nb::handle store) {
  frame("Test 3: Hybrid Search (Semantic + Keyword)");
  for (const char* q : memory::hybrid_queries()) {
    nb::object query = text(q);
    query_line(query);
    try {
      py::guard([&] { hybrid_query(g, store, query); });
    } catch (nb::python_error& e) {
      if (!is_ordinary(e)) throw;
      Handling handling(e.value().ptr());
      print_value(join({text("    Error: "), shown(e.value())}));
      print_value("    (Hybrid search may require numpy and a working embedding API)");
    }
  }
}

void test_vector_stats(nb::handle g, nb::handle store) {
  frame("Test 4: Vector Statistics");
  try {
    py::guard([&] {
      nb::object f = as_result(PyObject_GetAttrString(store.ptr(), "get_vector_stats"));
      nb::object stats = call(f, tuple_of({global(g, "TEST_AGENT_ID")}));
      print_value(join({text("  Vector stats: "), shown(stats)}));
    });
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
    Handling handling(e.value().ptr());
    print_value(join({text("  Error getting stats: "), shown(e.value())}));
  }
}

namespace {

// sys.stdin is missing or None: the interpreter started without a standard
// input, and input() raises RuntimeError rather than EOFError.
bool stdin_lost() {
  nb::object sys = import("sys");
  PyObject* in = PyObject_GetAttrString(sys.ptr(), "stdin");
  if (!in) {
    PyErr_Clear();
    return true;
  }
  bool lost = in == Py_None;
  Py_DECREF(in);
  return lost;
}

}  // namespace

void cleanup_test_data() {
  nb::object pathlib = import("pathlib");
  nb::object path_cls = as_result(PyObject_GetAttrString(pathlib.ptr(), "Path"));
  nb::object path = call(path_cls, tuple_of({text(kScratch)}));
  nb::object exists = as_result(PyObject_CallMethod(path.ptr(), "exists", nullptr));
  if (!truth(exists)) return;
  // shutil.rmtree never follows a symbolic link (it refuses one as the top).
  nb::object shutil = import("shutil");
  nb::object rmtree = as_result(PyObject_GetAttrString(shutil.ptr(), "rmtree"));
  call(rmtree, tuple_of({path}));
  print_value("\n\xE2\x9C\x93 Test data cleaned up");
}

namespace {

// Calls a step through its module-level name, as the program's own code does.
nb::object step(nb::handle g, const char* name, std::initializer_list<nb::handle> args) {
  return call(global(g, name), tuple_of(args));
}

}  // namespace

// Returns whether the run failed (its failure line was printed).
bool run_main(nb::handle g) {
  frame("  Orlith Local - Vector Storage Engine Tests");
  std::optional<nb::python_error> pending;  // leaves main after the clean-up question
  bool failed = false;
  try {
    try {
      py::guard([&] {
        nb::object store = step(g, "test_recallbook_with_vectors", {});
        step(g, "test_keyword_search", {store});
        step(g, "test_hybrid_search", {store});
        step(g, "test_vector_stats", {store});
        frame("  All tests completed!");
      });
    } catch (nb::python_error& e) {
      if (!is_ordinary(e)) throw;
      failed = true;
      Handling handling(e.value().ptr());
      py::guard([&] {
        print_value(join({text("\n\xE2\x9C\x97 Test failed with error: "), shown(e.value())}));
        nb::object traceback = import("traceback");
        as_result(PyObject_CallMethod(traceback.ptr(), "print_exc", nullptr));
      });
    }
  } catch (nb::python_error& e) {
    pending.emplace(std::move(e));
  }

  // Always asked: after a completed run, after a failure, and before an
  // interruption goes on to end the program.
  {
    std::optional<Handling> handling;
    if (pending) handling.emplace(pending->value().ptr());
    py::guard([&] {
      print_value("\n[Note: Test data is in .orlith_test_data/]");
      nb::object input = global(g, "input");
      nb::object prompt = tuple_of({text("Clean up test data? (y/n): ")});
      PyObject* reply = PyObject_Call(input.ptr(), prompt.ptr(), nullptr);
      if (!reply && PyErr_ExceptionMatches(PyExc_EOFError)) {
        // A closed input answers "no": the data stays, the line is ended.
        PyErr_Clear();
        print_value("");
        return;
      }
      if (!reply && PyErr_ExceptionMatches(PyExc_RuntimeError) && stdin_lost()) {
        // No standard input at all (its descriptor was closed when the
        // process started): input() refuses before it writes the prompt.
        // The answer is "no" as for a closed input, with the same output.
        PyErr_Clear();
        print_value("Clean up test data? (y/n): ");
        return;
      }
      nb::object answer = as_result(reply);
      nb::object stripped = as_result(PyObject_CallMethod(answer.ptr(), "strip", nullptr));
      nb::object lowered = as_result(PyObject_CallMethod(stripped.ptr(), "lower", nullptr));
      int yes = py::check_int(PyObject_RichCompareBool(lowered.ptr(), text("y").ptr(), Py_EQ));
      if (yes) step(g, "cleanup_test_data", {});
    });
  }
  if (pending) {
    nb::python_error e = std::move(*pending);
    pending.reset();
    throw e;
  }
  return failed;
}

bool set_up(nb::handle g) {
  // The folder of this module's own file, made absolute; when it is not on
  // the module search path, its parent goes first there, so that the
  // package can also be reached as the top-level `orlith`.
  nb::object pathlib = import("pathlib");
  nb::object path_cls = as_result(PyObject_GetAttrString(pathlib.ptr(), "Path"));
  nb::object file = call(path_cls, tuple_of({global(g, "__file__")}));
  nb::object folder = as_result(PyObject_GetAttrString(file.ptr(), "parent"));
  nb::object orlith_path = as_result(PyObject_CallMethod(folder.ptr(), "absolute", nullptr));
  set_item(g, "orlith_path", orlith_path);

  nb::object sys = import("sys");
  nb::object sys_path = as_result(PyObject_GetAttrString(sys.ptr(), "path"));
  nb::object folder_text = as_result(PyObject_Str(orlith_path.ptr()));
  int present = py::check_int(PySequence_Contains(sys_path.ptr(), folder_text.ptr()));
  if (!present) {
    nb::object parent = as_result(PyObject_GetAttrString(orlith_path.ptr(), "parent"));
    nb::object parent_text = as_result(PyObject_Str(parent.ptr()));
    as_result(PyObject_CallMethod(sys_path.ptr(), "insert", "iO", 0, parent_text.ptr()));
  }

  // from orlith import LocalRecallbook
  set_item(g, "LocalRecallbook", as_result(orlith::py::import_attr("orlith", "LocalRecallbook")));

  set_item(g, "TEST_AGENT_ID", text(kAgentId));
  nb::object name = global(g, "__name__");
  return py::check_int(PyObject_RichCompareBool(name.ptr(), text("__main__").ptr(), Py_EQ)) != 0;
}

}  // namespace orlith::vaultprobe
