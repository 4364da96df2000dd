// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What every mode of the worker shares about its process: the workspace folder, fixed when the
// program is built, and the program's exit codes.
#pragma once

#include <filesystem>

namespace framekiln {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitWatchdog = 70;

// The folder above the worker's source folder, fixed when the program is built: the default
// environment file (.env.local), the default font folder (app/public/fonts) and every job's root.
std::filesystem::path workspace_folder();

}  // namespace framekiln
