// The agent's vectors lock (io::kVectorsLock under the index root, one file
// for every index, store and process on that root) as a writer or a reader
// takes it, and a change's pair of locks (the vectors lock, then the index's
// `_lock`). Whoever takes the vectors lock first puts back an append that a
// killed writer left. Needs the interpreter lock (let go while waiting); a
// lock or recovery that fails is raised as nb::python_error.
#include <memory>
#include <string>
#include <vector>

#include "orlith/bound/vectors/embedvault_ops.hpp"
#include "orlith/bound/vectors/embedvault_store.hpp"
#include "orlith/core/fileio.hpp"

namespace orlith::embedvault {

void VectorsLock::acquire(PyObject* self, PyObject* agent_id) {
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  const std::string file = vectors_file_in(root_fs, folder);
  py::guard([&] {
    const bool first = !orlith::io::ReentrantFileLock::held(vectors_lock_in(root_fs, folder));
    lock_ = orlith::py::hold_lock(root_fs, orlith::io::kVectorsLock, folder);
    if (!first) return;
    std::vector<std::string> notices;
    {
      orlith::py::GilRelease nogil;
      if (orlith::io::append_pending(file)) orlith::io::recover_append(file, &notices);
    }
    // A vector file in a state the append cannot have left is kept as it
    // is; one line says so.
    for (const std::string& n : notices) kDiag.err(n);
  });
}

void VectorsReadLock::acquire(PyObject* self, PyObject* agent_id, const std::string& file) {
  std::string root_fs, folder;
  root_and_folder(self, agent_id, root_fs, folder);
  for (;;) {
    const bool pending = py::guard_nogil([&] {
      const std::string path = vectors_lock_in(root_fs, folder);
      lock_ = std::make_unique<orlith::io::SharedFileLock>(path);
      return orlith::io::append_pending(file) && !orlith::io::ReentrantFileLock::held(path);
    });
    if (!pending) return;
    // Left by a writer that is gone (a live one holds the lock).
    lock_.reset();
    VectorsLock writer;
    writer.acquire(self, agent_id);
  }
}

ChangeLock::ChangeLock(PyObject* self, PyObject* agent_id) {
  file_lock_.acquire(self, agent_id);
  py::check(guard_.acquire(py::getattr(self, "_lock").ptr()));
  drop_if_stale(self, agent_id);
}

}  // namespace orlith::embedvault
