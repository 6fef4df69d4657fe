// Notes in lock files.
//
// A lock file may carry notes for whoever takes the lock later: records of
// eight-byte fields in the machine's own order, ending in a checksum
// (another machine's or another build's record fails it and is ignored),
// read and written only under the lock and never synced (a lost note costs
// one whole read).
//
// Nothing here throws: a note that cannot be read or written reads as none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orlith/api.hpp"
#include "orlith/core/io_stamps.hpp"

namespace ORLITH_API orlith {
namespace io {

// The lock file `lock` opened with `mode` (O_RDONLY, O_WRONLY): a regular
// file, not a link, and only for a thread that holds its lock; -1 otherwise.
int open_held_lock(const std::string& lock, int mode) noexcept;
std::uint64_t note_field(const char* rec, std::size_t field) noexcept;
void set_note_field(char* rec, std::size_t field, std::uint64_t v) noexcept;
// hash_bytes of the first `fields` fields.
std::uint64_t note_checksum(const char* rec, std::size_t fields) noexcept;
// A file version in kVersionFields fields from `at`: its stamp and its mark
// (a noted version is never racy).
inline constexpr std::size_t kVersionFields = 10;
void set_note_version(char* rec, std::size_t at, const FileVersion& v) noexcept;
FileVersion note_version(const char* rec, std::size_t at) noexcept;

// ---- edits by other tools ------------------------------------------------------
//
// grown_by_append proves that the bytes before an append are still there only
// as far as its edge hash reaches: another tool's edit in place earlier in
// the file that keeps its length, followed by one of our appends, looks like
// the append alone. So our writers keep, in a record of the lock file that
// guards the file (an EditSlot), the stamp they left the file with and a
// generation that moves on whenever a writer finds the file otherwise: changed
// by someone else since (the writer reads it whole then anyway). A reader
// that follows appends keeps the generation it read with its version, and
// reads the file whole when it moved. Records are never synced; a lost or
// damaged one moves the generation on (it costs one whole read).
struct EditSlot {
  std::string lock;          // the lock file
  std::uint64_t offset = 0;  // where the record is in it (kEditRecordBytes)
};
inline constexpr std::size_t kEditRecordBytes = 64;
// The generation noted in `slot` (the caller holds the lock, shared or not);
// 0 when there is no intact record.
std::uint64_t edit_generation(const EditSlot& slot) noexcept;
// For a writer that holds the lock (io::ReentrantFileLock) and changed the
// file from stamp `before` to `after`: the generation moves on when `before`
// is not the stamp our writers left the file with; the record then notes
// `after`. Gives the generation now (0 when the record cannot be written).
std::uint64_t note_own_write(const EditSlot& slot, const FileStamp& before, const FileStamp& after) noexcept;

}  // namespace io
}  // namespace orlith
