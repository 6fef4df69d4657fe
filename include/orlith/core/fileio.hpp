// File-system helpers, one header per concern, all in orlith::io. Paths are
// byte strings in the file-system encoding (what os.fsencode gives). Every
// failure throws io::Error with the errno and the path it concerns, so the
// kit can raise the matching OSError subclass with Python's text
// ("[Errno 2] No such file or directory: '/x/y'"). The storage protocol
// these serve is told in docs/storage.md.
#pragma once

#include "orlith/core/io_appends.hpp"     // appends in place, append groups
#include "orlith/core/io_backup.hpp"      // FileBackup
#include "orlith/core/io_error.hpp"       // io::Error
#include "orlith/core/io_journal.hpp"     // journals
#include "orlith/core/io_lock_notes.hpp"  // notes and edit records in lock files
#include "orlith/core/io_locks.hpp"       // lock files, re-entrant and shared holds
#include "orlith/core/io_own.hpp"         // the library's own files
#include "orlith/core/io_paths.hpp"       // paths and folders
#include "orlith/core/io_read.hpp"        // reading plain files
#include "orlith/core/io_stamps.hpp"      // stamps, versions, following appends
#include "orlith/core/io_undo.hpp"        // undo records and recovery
#include "orlith/core/io_write.hpp"       // whole writes, folder syncs
