// FileBackup: the old content of one file kept across a change, for
// changes that no undo record covers. It undoes a change that failed while
// the process runs; a crash leaves at most a stray hidden file beside the
// target. Failures throw io::Error.
#pragma once

#include <string>

#include "orlith/api.hpp"
#include "orlith/core/io_stamps.hpp"

namespace ORLITH_API orlith {
namespace io {

// Keeps what is needed to undo the change of a file that follows. Made
// before the change, it notes the file's length, stamp and last bytes,
// which undo a change in place (an append before the tail); a change that
// replaces the file calls keep_old() first, which keeps the old file under a
// hidden hard link beside it (no copy, so undoing needs no free space), or
// as bytes in memory where the file system has no hard links. restore()
// puts the old content back (or removes the file when there was none);
// otherwise what was kept is dropped on destruction.
class FileBackup {
 public:
  explicit FileBackup(const std::string& path);
  ~FileBackup();
  FileBackup(const FileBackup&) = delete;
  FileBackup& operator=(const FileBackup&) = delete;
  void keep_old();
  void restore();

 private:
  std::string target_;
  std::string link_;
  std::string bytes_;
  std::string last_;  // the file's last bytes, for a change in place
  FileStamp before_;
  bool existed_ = false;
  bool kept_ = false;
  bool done_ = false;
};

}  // namespace io
}  // namespace orlith
