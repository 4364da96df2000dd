// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The worker's optional environment file: KEY=VALUE lines whose variables fill in what the
// process environment leaves unset.
//
//   framekiln::envfile::load_file(workspace / ".env.local");
//
// Lines are trimmed; empty lines and lines starting with "#" are skipped, and so are lines
// without "=". The key is the text before the first "=", the value everything after it, both as
// they stand (no quote removal: `A="x"` sets A to "x" with its quotes). A variable that is already
// set, even to "", keeps its value; within the file the first line of a key wins.
#pragma once

#include <filesystem>

namespace framekiln::envfile {

// Loads the file's variables into the process environment. A file that cannot be read as UTF-8
// text is logged ("no env file at {path}") and changes nothing. Call before other threads read
// the environment.
void load_file(const std::filesystem::path& path);

}  // namespace framekiln::envfile
