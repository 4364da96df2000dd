// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The workspace folder; only this file is built with it (see cmake/worker.cmake).
#include "framekiln/service/workspace.hpp"

#ifndef PLOVIK_WORKSPACE_DIR
#error "PLOVIK_WORKSPACE_DIR must name the folder above the worker's sources"
#endif

namespace framekiln {

std::filesystem::path workspace_folder() { return PLOVIK_WORKSPACE_DIR; }

}  // namespace framekiln
