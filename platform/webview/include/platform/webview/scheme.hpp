// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Custom URI schemes: pages load "splash://localhost/launch" and the application answers with
// a status, headers and a body, on the main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform::webview {

struct SchemeRequest {
  std::string url;     // as the page asked for it
  std::string path;    // "/launch": without the query, "/" when empty
  std::string query;   // without the "?"
  std::string window;  // label of the window that asked, empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" included
  std::string body;                                          // bytes
};

}  // namespace platform::webview
