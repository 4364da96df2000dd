// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "app_lib/shell/navigation.hpp"

#include <gtest/gtest.h>

namespace app_lib {
namespace {

TEST(Navigation, AllowsTheEditorOwnPagesAndInlineContentOnly) {
  // Built from challenge_host() so the case follows whatever host the code names.
  const std::string challenge = "https://" + std::string(challenge_host()) + "/cdn/x";
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"http://localhost:3874/", true},
      {"http://localhost:3874/editor/42?x=1#y", true},
      {"http://127.0.0.1:3874/anything", true},
      {"HTTP://LOCALHOST:3874/", true},
      {"http://localhost:3210/", false},
      {"http://localhost/", false},
      {"http://localhost:80/", false},
      {"http://127.0.0.1/", false},
      {"http://example.com:3874/", false},
      {"http://localhost.example.com:3874/", false},
      {"https://localhost:3874/", false},
      {"https://example.com/", false},
      {challenge, true},
      {"https://evil." + std::string(challenge_host()) + "/", false},
      {"splash://localhost/launch", true},
      {"data:text/html,<p>hi</p>", true},
      {"blob:http://localhost:3874/0d1e", true},
      {"about:blank", true},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"no scheme here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allowed_navigation(c.url), c.want);
  }
}

}  // namespace
}  // namespace app_lib
