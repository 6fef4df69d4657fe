// Helpers that the file helpers' parts (src/core/io_*.cpp) share; not part
// of the library's interface (hidden like every name a .cpp declares in
// orlith::io). Each is defined in the part named beside it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "orlith/core/io_own.hpp"

namespace orlith::io {

// io_error.cpp: throws Error(err, path).
[[noreturn]] void fail(int err, const std::string& path);

// io_paths.cpp
std::string dirname_of(const std::string& path);
std::string resolve_links(const std::string& path);
std::string base_name(const std::string& path);

// io_read.cpp
bool pread_all(int fd, std::string& out, std::size_t n, off_t at);

// io_write.cpp
bool write_all(int fd, std::string_view data);
bool pwrite_all(int fd, std::string_view data, off_t at);
std::string temp_name(const std::string& target);
int open_temp(const std::string& target, const std::string& path, std::string& tmp);
[[noreturn]] void abandon(const std::string& tmp, int err, const std::string& path);
void fill_temp(Fd& fd, const std::string& tmp, std::string_view data, const std::string& path);
// Leaves the sync of `dir` to the thread's open FolderSyncScope; false when
// none is open (the caller syncs it now).
bool scope_defer(const char* dir) noexcept;
void replace_with(const std::string& target, const std::string& path, std::string_view data);

// io_own.cpp
[[noreturn]] void refuse_kind(mode_t mode, const std::string& path);

// io_stamps.cpp
void set_apart(int fd) noexcept;

}  // namespace orlith::io
