// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// plovik-desktop: the desktop shell.
#include <curl/curl.h>

#include "app_lib/shell/lib.hpp"

int main() {
  // libcurl's global set-up is not thread-safe: it runs before any thread starts.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  app_lib::run();
}
