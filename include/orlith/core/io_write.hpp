// Writing plain files whole, and the folder syncs that make the writes
// durable. A write either replaces the file completely or leaves the old
// content (a crash leaves at most a stray hidden temporary file beside it).
// Every failure throws io::Error with the errno and the path.
//
// write_atomic makes its rename durable by syncing the folder. An operation
// that replaces several files of one folder opens a FolderSyncScope: while one
// is open on the thread, write_atomic leaves the folder's sync to the scope,
// and the outermost scope syncs each folder it was handed once, after the
// operation's renames, when it closes (also when the operation fails).
//
// The scopes are the thread's: every module of the process links this one
// library, so a file written by one module in the middle of another module's
// operation is synced by that operation's scope.
#pragma once

#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// Replaces the file with `data` as a whole: the data goes to a new temporary
// file in the same folder, is flushed to disk, and renamed over the target;
// the folder is then flushed. On any failure the temporary file is removed and
// the target keeps its old content. A symbolic link is written through (its
// target is replaced); an existing file keeps its permission bits. Errors name
// the target path.
void write_atomic(const std::string& path, std::string_view data);

// Creates the file with `data` only when nothing exists under that name: the
// file appears complete or not at all (written beside it and linked into
// place without replacing), and an existing file is never touched, even one
// that another thread or process creates meanwhile. True when this call
// created it, false when something was there already.
bool create_new(const std::string& path, std::string_view data);

class FolderSyncScope {
 public:
  FolderSyncScope() noexcept;
  ~FolderSyncScope();
  FolderSyncScope(const FolderSyncScope&) = delete;
  FolderSyncScope& operator=(const FolderSyncScope&) = delete;
};

// Makes the folder's entries durable (fsync of the folder), for a file made
// or renamed in it.
void sync_folder(const std::string& dir) noexcept;

}  // namespace io
}  // namespace orlith
