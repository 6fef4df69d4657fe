// Paths and folders: joining names, tests of what is at a path, making,
// listing and removing files and folders, as Python's os, pathlib and
// shutil do them. The tests never throw; the rest throws io::Error with the
// errno and the path (nothing here is made durable by a sync).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// os.path.exists (follows symbolic links) and os.path.lexists.
bool exists(const std::string& path) noexcept;
bool lexists(const std::string& path) noexcept;
// Path.is_dir() / is_file(); with follow_symlinks false a link is never a dir.
bool is_dir(const std::string& path, bool follow_symlinks = true) noexcept;
bool is_file(const std::string& path, bool follow_symlinks = true) noexcept;
bool is_symlink(const std::string& path) noexcept;

// Path.mkdir(parents=, exist_ok=): with exist_ok an existing folder is
// accepted, but anything else in the way (a file) raises EEXIST; without
// parents a missing parent raises ENOENT.
void mkdir(const std::string& path, bool parents, bool exist_ok);

// os.remove
void remove_file(const std::string& path);

// shutil.rmtree: removes the folder and everything below it; symbolic links
// inside are removed, never followed. A path that is itself a symbolic link
// raises Error("Cannot call rmtree on a symbolic link").
void remove_tree(const std::string& path);

// Names in the folder (no "." or ".."), in the order the system gives them.
std::vector<std::string> list_dir(const std::string& path);

// path + "/" + name (no doubled "/").
std::string join(std::string_view dir, std::string_view name);

// `path` made absolute against the current folder, as os.path.abspath
// would but without normalising ("" gives the current folder). Throws
// io::Error when the current folder cannot be read.
std::string absolute(const std::string& path);

}  // namespace io
}  // namespace orlith
