// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Owning pointers for C handles: a deleter made from the library's own free function.
//
//   using UniqueFtFace = std::unique_ptr<FT_FaceRec, common::CFree<FT_Done_Face>>;
//
// Free functions that take `T**` (av_frame_free and friends) need a small deleter of their own.
#pragma once

#include <memory>

namespace common {

template <auto Fn>
struct CFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p != nullptr) Fn(p);
  }
};

template <typename T, auto Fn>
using CUnique = std::unique_ptr<T, CFree<Fn>>;

}  // namespace common
