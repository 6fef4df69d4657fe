/*
 * Binds a native object store to Python: MemoryDag wraps a DagState and its Store, Blob builds one
 * blob value on its own, and StagingLock takes and gives back a staging hold. Each MemoryDag
 * method first converts and checks its Python arguments, then copies the current agent out of the
 * state. It then runs the store call inside guard_nogil, with a lambda that touches only those C++
 * copies and pointers. Notices that add, index and commit collect are written to standard error
 * once the call returns. Results go back to Python through to_py.
 */
#include "orlith/bound/objstore/object_store.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "orlith/core/fileio.hpp"
#include "orlith/kit/args.hpp"
#include "orlith/kit/kit.hpp"
#include "orlith/kit/paths.hpp"
#include "orlith/kit/pyjson.hpp"

namespace nb = nanobind;

namespace orlith::object_store {

using namespace orlith::py;

namespace {

using json::Value;
using objstore::Store;

// Converts a JSON value to a Python object and passes it through as_result; every method here that
// returns JSON data goes through this.
nb::object to_py(const Value& v) { return as_result(to_python(v)); }

// The diagnostic channel that report writes store notices through.
constexpr Diag kDiag{"MemoryDAG", "norvane_mcp.orlith.object_store"};

// What a call set aside, one line each on the standard error stream.
void report(const Store::Notices& notices) {
  // Callers run this only after guard_nogil has returned, so the writing happens on the
  // interpreter thread; an empty notice list writes nothing.
  for (const std::string& n : notices) kDiag.err(n);
}

// A list-like argument (list, tuple or None) as a JSON array; None gives [].
Value list_arg(nb::handle o, const char* func, const char* param) {
  // None is tested first, so it never reaches the type check below and becomes an empty array.
  if (o.is_none()) return Value::make_array();
  // PyList_Check and PyTuple_Check also accept subclasses; anything else raises TypeError naming
  // the function, the parameter and the actual type.
  if (!PyList_Check(o.ptr()) && !PyTuple_Check(o.ptr()))
    raise_type(std::string(func) + "() argument '" + param + "' must be list or None, not " +
               type_name(o.ptr()));
  Value v;
  v = to_value(o.ptr(), true);
  return v;
}

// Dict-or-None counterpart of list_arg: None gives an empty JSON object, and kind_arg raises for
// any non-dict before conversion.
Value map_arg(nb::handle o, const char* func, const char* param) {
  if (o.is_none()) return Value::make_object();
  kind_arg(o.ptr(), Kind::Dict, func, param, true);
  Value v;
  v = to_value(o.ptr(), true);
  return v;
}

// The store folder as an absolute file-system path (io::absolute).
std::string absolute_fs_path(nb::handle path) {
  std::string p;
  // fs_path turns the argument (str, bytes or path-like) into a file-system string; its own
  // failures propagate unchanged.
  p = fs_path(path.ptr());
  try {
    return io::absolute(p);
  } catch (const io::Error& e) {
    // Only io::absolute's failure lands here; its error code is copied into errno so that
    // PyErr_SetFromErrno builds an OSError with that code and no file name.
    errno = e.err;  // os.getcwd()'s error: no file name
    PyErr_SetFromErrno(PyExc_OSError);
    // raise_pending throws the pending Python error, so control never reaches the end of the
    // function without a return value.
    raise_pending();
  }
}

}  // namespace

// func names the caller in error messages ("add" or "MemoryBlob"); the checks run in parameter
// order, so the first bad argument is the one reported.
Value blob_arg(const char* func, nb::handle content, nb::handle memory_type, nb::handle importance,
               nb::handle keywords, nb::handle persons, nb::handle tags, nb::handle metadata) {
  // Every argument is checked before anything is written.
  std::string c = str_arg(content, func, "content");
  std::string t = str_arg(memory_type, func, "memory_type");
  double imp = float_arg(importance, func, "importance");
  Value kw = list_arg(keywords, func, "keywords");
  Value ps = list_arg(persons, func, "persons");
  Value tg = list_arg(tags, func, "tags");
  Value md = map_arg(metadata, func, "metadata");
  return objstore::make_blob(std::move(c), std::move(t), imp, std::move(kw), std::move(ps), std::move(tg),
                             std::move(md));
}

// Builds the hold inside guard_nogil, so the interpreter lock is not held while it is constructed;
// the caller owns the returned hold.
std::unique_ptr<objstore::StagingHold> hold_staging(const Store& store, const std::string& agent) {
  return guard_nogil([&] { return std::make_unique<objstore::StagingHold>(store, agent); });
}

void MemoryDag::init(MemoryDag* self, nb::handle root_path) {
  // The root is made absolute before the Store is built, so a later change of the working
  // directory does not move the store.
  std::string root = absolute_fs_path(root_path);
  std::unique_ptr<Store> store = guard_nogil([&] { return std::make_unique<Store>(root); });
  nb::object text = py::as_result(fs_decode(root));
  // Placement construction into the storage that nanobind hands to init; text keeps the root as a
  // Python string decoded from the file-system form.
  new (self) MemoryDag(std::move(store), std::move(text));
}

void MemoryDag::set_agent(nb::handle agent_id) {
  // str_arg validates first, so a non-string raises and leaves both the state's agent and
  // agent_obj unchanged.
  state.set_agent(str_arg(agent_id, "set_agent", "agent_id"));
  // Keeps the caller's own Python object as well as the string copy held by the state.
  agent_obj = nb::borrow(agent_id);
}

std::string MemoryDag::add(nb::handle content, nb::handle memory_type, nb::handle importance,
                           nb::handle keywords, nb::handle persons, nb::handle tags, nb::handle metadata) {
  Value blob = blob_arg("add", content, memory_type, importance, keywords, persons, tags, metadata);
  // The agent is copied and a raw state pointer taken while the interpreter lock is held; the
  // lambda then uses only these.
  const std::string agent = state.agent();
  objstore::DagState* s = &state;
  Store::Notices notices;
  std::string id = guard_nogil([&] { return s->add(agent, blob, &notices); });
  report(notices);
  return id;
}

nb::object MemoryDag::index() {
  const std::string agent = state.agent();
  Store* s = &state.store();
  Store::Notices notices;
  Value entries = guard_nogil([&] { return s->staged_entries(agent, &notices); });
  report(notices);
  return to_py(entries);
}

nb::object MemoryDag::commit(nb::handle message, nb::handle author) {
  std::string msg = str_arg(message, "commit", "message");
  std::optional<std::string> who;
  if (!author.is_none()) who = str_arg(author, "commit", "author");
  const std::string agent = state.agent();
  Store* s = &state.store();
  Store::Notices notices;
  std::optional<std::string> id = guard_nogil([&] { return s->commit(agent, msg, who, &notices); });
  report(notices);
  // An empty optional from the store becomes None; otherwise the new commit id is returned as a
  // str.
  if (!id) return nb::none();
  return nb::str(id->c_str());
}

nb::object MemoryDag::log(nb::handle limit) const {
  // INT64_MAX stands for no limit when limit is None.
  std::int64_t n = INT64_MAX;
  if (!limit.is_none()) n = int_arg(limit, "log", "limit");
  const std::string agent = state.agent();
  const Store* s = &state.store();
  return to_py(guard_nogil([&] { return s->log(agent, n); }));
}

// Takes a plain C++ limit rather than a Python object and returns a count, so it is meant for
// native callers.
std::size_t MemoryDag::history_length(std::int64_t limit) const {
  const std::string agent = state.agent();
  const objstore::DagState* s = &state;
  return guard_nogil([&] { return s->history_length(agent, limit); });
}

nb::object MemoryDag::checkout(nb::handle commit_id) {
  std::string id = str_arg(commit_id, "checkout", "commit_id");
  const std::string agent = state.agent();
  Store* s = &state.store();
  return to_py(guard_nogil([&] { return s->checkout(agent, id); }));
}

void MemoryDag::reset() {
  const std::string agent = state.agent();
  Store* s = &state.store();
  guard_nogil([&] {
    s->reset(agent);
    // guard_nogil is given a value to return; the true is discarded.
    return true;
  });
}

nb::object MemoryDag::export_state(nb::handle commit_id) const {
  std::string id = str_arg(commit_id, "export_state", "commit_id");
  const std::string agent = state.agent();
  const Store* s = &state.store();
  return to_py(guard_nogil([&] { return s->export_state(agent, id); }));
}

nb::object MemoryDag::diff(nb::handle sha_a, nb::handle sha_b) const {
  std::string a = str_arg(sha_a, "diff", "sha_a");
  std::string b = str_arg(sha_b, "diff", "sha_b");
  const std::string agent = state.agent();
  const Store* s = &state.store();
  return to_py(guard_nogil([&] { return s->diff(agent, a, b); }));
}

void Blob::init(Blob* self, nb::handle content, nb::handle memory_type, nb::handle importance,
                nb::handle keywords, nb::handle persons, nb::handle tags, nb::handle metadata) {
  Value blob = blob_arg("MemoryBlob", content, memory_type, importance, keywords, persons, tags, metadata);
  // The blob's id is derived from its content by Store::blob_id, so equal arguments give equal
  // ids.
  std::string sha = Store::blob_id(blob);
  new (self) Blob{std::move(blob), std::move(sha)};
}

nb::object Blob::field(const char* key) const {
  const Value* v = blob.find(key);
  // A key the blob lacks reads as None instead of raising.
  return v ? to_py(*v) : nb::none();
}

// entry_of joins the blob and its id into the same entry shape that the store returns.
nb::object Blob::to_dict() const { return to_py(objstore::entry_of(blob, sha)); }

void StagingLock::acquire() { holds.keep(hold_staging(holds.store(), holds.agent())); }

void StagingLock::release() {
  // Releasing when holds reports nothing held raises RuntimeError with the message threading locks
  // use.
  if (!holds.release()) raise(PyExc_RuntimeError, "release unlocked lock");
}

}  // namespace orlith::object_store
