// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// A scope guard: runs a callable when the scope is left, by a return or by an exception, unless
// it was cancelled first.
//
//   common::Cleanup remove_partial([&] { std::filesystem::remove(partial, ignored); });
//   PLOVIK_RETURN_IF_ERROR(write_everything());
//   std::move(remove_partial).cancel();  // the file is complete: keep it
#pragma once

#include <optional>
#include <utility>

namespace common {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (f_) (*f_)();
  }

  void cancel() && { f_.reset(); }

 private:
  std::optional<F> f_;
};

}  // namespace common
