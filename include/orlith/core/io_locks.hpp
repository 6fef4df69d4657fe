// Locks between writers on one root: flock() locks on lock files (own
// files, made when missing and never removed), the place of each area's
// lock, and the thread's re-entrant and shared holds. A lock dies with its
// holder, so a crash never leaves one taken. Failures throw io::Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// Lock on a lock file (made when missing, an own file: see open_own) for the
// lifetime of the object;
// waits for a holder it conflicts with. Exclusive by default; a shared lock
// (readers) excludes only exclusive holders. flock() locks belong to the
// open file description, so two threads of one process (each with its own
// descriptor) exclude each other as two processes do; a thread that holds
// a lock exclusively and asks for it again through another FileLock waits
// for itself. Throws io::Error.
class FileLock {
 public:
  enum class Mode { Exclusive, Shared };
  explicit FileLock(const std::string& path, Mode mode = Mode::Exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Where the lock of one area of a root lives: root/".locks"/<kind>-<name>.lock
// (a name too long for a file name is replaced by its SHA-256). The folder is
// made when missing. Lock files sit apart from the folders they guard so that
// removing an agent's folder never removes a lock that another writer holds
// or is about to take; they are never removed.
std::string lock_path(const std::string& root, std::string_view kind, std::string_view name);
// The kinds of lock of an agent folder (named by the folder's name): the
// memory store's (its record lists, the folder's making and removal) and the
// vector index's (its vectors.json in that folder).
inline constexpr const char* kAgentLock = "agent";
inline constexpr const char* kVectorsLock = "vectors";

// A FileLock that one thread may take again while it holds it (nested
// operations of one module); other threads and processes wait as for a
// FileLock. The first holder on a thread opens and locks; the last releases.
class ReentrantFileLock {
 public:
  explicit ReentrantFileLock(const std::string& path);
  ~ReentrantFileLock();
  ReentrantFileLock(const ReentrantFileLock&) = delete;
  ReentrantFileLock& operator=(const ReentrantFileLock&) = delete;
  // True when the calling thread holds the lock of `path` already (taking
  // it again then never waits).
  static bool held(const std::string& path);

 private:
  std::string path_;
};

// A reader's hold on the lock of `path`: shared, so that readers run side
// by side while no writer (a ReentrantFileLock holder) is changing the
// files it guards; nothing when the calling thread holds that lock already
// (its own writes are complete whenever it reads).
class SharedFileLock {
 public:
  explicit SharedFileLock(const std::string& path);
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  std::unique_ptr<FileLock> lock_;
};

}  // namespace io
}  // namespace orlith
