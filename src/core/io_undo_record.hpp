// The undo record's entries, shared by the recovery (io_undo.cpp), the
// appends and their groups (io_appends.cpp) and FileBackup (io_backup.cpp);
// not part of the library's interface. The record's format is told in
// io_undo.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace orlith::io {

// The longest tail an append may overwrite.
constexpr std::size_t kUndoMaxTail = 4096;

struct UndoEntry {
  std::string name;  // in the record's folder
  std::string lock;  // the lock file that guards it, when not the record's
  std::uint64_t dev = 0, ino = 0, old_len = 0, new_len = 0, fixed = 0;
  std::string kept;  // the file's last bytes before the change
  // A replaced file: the hidden name (in the record's folder) of the file
  // that keeps its old content; dev and ino are that file's.
  std::string kept_as;
};

// io_undo.cpp
std::string encode_entry(const UndoEntry& e);
int put_back(int fd, std::uint64_t old_len, std::string_view tail);
void drop_undo(const std::string& undo);
void write_undo(const std::string& undo, std::string_view bytes, bool fresh, const std::string& path);
UndoEntry entry_for(int fd, const struct stat& st, const std::string& name, std::size_t tail_len,
                    std::uint64_t new_len, const std::string& path);
void undo_record(const std::string& undo, const std::string& own, std::vector<std::string>* notices);

// io_appends.cpp: whether `undo` is the record of an operation open on the
// calling thread.
bool live_record(const std::string& undo) noexcept;

}  // namespace orlith::io
