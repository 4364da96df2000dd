// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Where the worker finds the application server.
//
//   PLOVIK_ASSIGN_OR_RETURN(auto resolver, resolve::Resolver::create(root,
//   framekiln::app_base_url()));
#pragma once

#include <string>

namespace framekiln {

// APP_BASE_URL when set (and valid UTF-8); else "http://localhost:{port}" for the first of the
// ports 3210 and 3000 that takes a TCP connection on 127.0.0.1 within 300 ms; else
// "http://localhost:3000". Decided anew on every call.
std::string app_base_url();

}  // namespace framekiln
