// Undo records: what an append in place (io_appends.hpp, which tells the
// protocol) leaves beside a file until it completes, and the recovery that
// puts the files back after a crash. Recovery is idempotent and safe after a
// crash at any point; failures throw io::Error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// Where the undo record of `path` lives: "." + name + ".undo" in its folder
// (also the record of an AppendGroup whose first file is `path`).
std::string undo_path(const std::string& path);

// True when `path` has an undo record (an append in progress or cut short),
// other than the record of an operation open on the calling thread.
bool append_pending(const std::string& path) noexcept;

// Puts back the files of the undo record of `path` as they were before an
// append that never finished, and removes the record durably. Idempotent;
// safe after a crash at any point, also one inside an earlier recovery. A
// record whose checksum fails is removed without touching any file; a file
// that is not in a state the append can have left is not touched either,
// and a line saying so is added to `notices`. The record of an operation
// open on the calling thread is left alone. True when a record was found.
// Throws io::Error when a file cannot be restored (the record then stays,
// for the next attempt).
bool recover_append(const std::string& path, std::vector<std::string>* notices = nullptr);

// For a reader that may not repair (a read-only mount): the bytes `path`
// held before the unfinished append that the undo record of `record_of`
// describes, built from the file and the record; nothing when that record
// has no entry for `path` in a state the append can have left (the file
// then reads as it is).
std::optional<std::string> bytes_before_append(const std::string& path, const std::string& record_of);

}  // namespace io
}  // namespace orlith
