// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Files that other programs read are written atomically: a temporary file of its own beside the
// target, a sync, a rename, then a sync of the folder so the rename itself survives a crash.
// Readers see the old whole file or the new whole file, never a mix, also when several writers
// race for one path (the last rename wins).
//
//   PLOVIK_RETURN_IF_ERROR(common::write_file_atomic(dir / "crash.json", text));
//   // A file another program made (an `ffmpeg` output) replaces the target the same way:
//   PLOVIK_RETURN_IF_ERROR(common::replace_file_durably(dir / "clip.poster.mp4", dir /
//   "clip.mp4"));
//
// SECURITY: the temporary name is unique per call and created with O_EXCL|O_NOFOLLOW, so a
// symlink or file planted in the folder is never followed or overwritten.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace common {

// Writes `bytes` to `path` through a new temporary file in the same folder
// ("<name>.<unique>.tmp"). On failure the target is left as it was and the temporary file is
// removed. Errors: "cannot create {}: {}", "cannot write {}: {}", "cannot sync {}: {}",
// "cannot rename to {}: {}", "cannot sync folder {}: {}". `mode` is the new file's permission
// bits (less the umask); 0600 keeps a file for its user alone.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0644);

// Makes the finished file `from` durable and renames it over `to` (both in one folder), then
// syncs the folder. `from` must be a regular file (a symlink is refused). On failure `to` is
// left as it was; `from` is left for the caller to remove.
// Errors: "cannot open {}: {}", "cannot sync {}: {}", "cannot rename to {}: {}",
// "cannot sync folder {}: {}".
Status replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Syncs the folder that holds `path`, so that a name made there (a rename, a link) survives a
// crash. A file system that cannot sync a folder at all counts as done.
// Error: "cannot sync folder {}: {}".
Status sync_folder_of(const std::filesystem::path& path);

// Reads a whole file; refuses files larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace common
