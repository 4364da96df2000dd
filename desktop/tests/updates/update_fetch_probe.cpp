// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A downloading process that a test can kill mid-body:
//   update_fetch_probe FOLDER URL VERSION SIGNATURE PUBLIC_KEY
// Exit status 0 when the archive arrived and verified, 1 otherwise (with the error on stderr).
#include <curl/curl.h>

#include <cstdio>

#include "app_lib/updates/update_keep.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FOLDER URL VERSION SIGNATURE PUBLIC_KEY\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  using namespace app_lib::update_keep;
  Source source{argv[2], {}, std::nullopt, true, argv[3], argv[4]};
  auto bytes =
      fetch_resumable(argv[1], source, RetryPolicy{}, std::nullopt, argv[5], {}, real_clock());
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  return 0;
}
