// Journals: own files of whole lines that only grow.
//
// A journal is an own file (see open_own) of whole lines that only grows: each change appends
// its lines and syncs the file's data, one sync, whatever the file holds
// already. Its first line, the header, names the generation of the journal
// (what the files it completes expect); a journal whose header is another
// is stale and reads as empty, and the next append starts it afresh. A
// crash in the middle of an append leaves a last line without its newline:
// readers leave it out and the next append cuts it off.
//
// Failures throw io::Error.
#pragma once

#include <string>
#include <string_view>

#include "orlith/api.hpp"

namespace ORLITH_API orlith {
namespace io {

// Appends `lines` (whole lines, each ending in "\n") to the journal at
// `path` whose header is `header` (one line, ending in "\n"); a missing,
// stale or empty journal is started with the header first. The lines are
// durable when this returns: the file's data is synced, and so is its
// folder when the file is new (now, or by an open FolderSyncScope). On a
// failure the journal holds its old lines (what was appended is cut off
// again where possible). `intact`, when given, checks the journal's last
// complete line (without its newline) first: one it refuses (a torn write
// whose newline reached the disk before its beginning) is cut off as a line
// without its newline is. Throws io::Error.
void journal_append(const std::string& path, std::string_view header, std::string_view lines,
                    bool (*intact)(std::string_view line) = nullptr);
// Keeps the journal at `path` also under the name `target` (a hard link:
// the same file, whose lines are durable already) and syncs `target`'s
// folder, so the name outlives a power cut. Once the journal is stale, the
// next journal_append starts a new file and leaves the kept one as it is.
// True when `target` names the journal (now, or since an earlier call that
// did not complete), false when another file holds that name. Throws
// io::Error.
bool journal_keep(const std::string& path, const std::string& target);
// The complete lines after the header of the journal at `path` when its
// header is `header`; empty when the file is missing or stale. Throws
// io::Error for any other failure to read.
std::string journal_read(const std::string& path, std::string_view header);

}  // namespace io
}  // namespace orlith
