// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Sets (or, with nullopt, removes) an environment variable for the life of the object, so a
// test leaves the environment as it found it for the tests after it.
//
//   common::testing::ScopedEnv home("HOME", dir.string());
//   common::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace common::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace common::testing
