// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Owners for GLib and GObject handles.
//
//   GRef<WebKitWebView> view = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(webkit_web_view_new()));
//   GUnique<char> text(g_strdup("x"));
//   GErrorOut error;
//   if (!g_file_get_contents(path, &data, &len, error.out())) log(error.message());
//
// GRef holds one reference of a GObject: adopt() takes over a reference the caller was given
// (transfer full), borrow() adds one (and sinks a floating reference). GUnique frees plain GLib
// allocations with the matching function. Both release on the thread that destroys them: keep
// GTK and WebKit objects on the main thread.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace platform::webview {

template <typename T>
class GRef {
 public:
  GRef() = default;
  GRef(const GRef& other) : p_(other.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~GRef() { reset(); }

  // Takes over a reference the caller owns.
  static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Adds a reference (sinking a floating one).
  static GRef borrow(T* p) {
    GRef r;
    if (p != nullptr) r.p_ = static_cast<T*>(g_object_ref_sink(p));
    return r;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) g_object_unref(p);
  }

 private:
  T* p_ = nullptr;
};

namespace detail {
template <typename T>
struct GFree;
template <>
struct GFree<char> {
  void operator()(char* p) const noexcept { g_free(p); }
};
template <>
struct GFree<char*> {
  void operator()(char** p) const noexcept { g_strfreev(p); }
};
template <>
struct GFree<GError> {
  void operator()(GError* p) const noexcept { g_error_free(p); }
};
template <>
struct GFree<GBytes> {
  void operator()(GBytes* p) const noexcept { g_bytes_unref(p); }
};
template <>
struct GFree<GVariant> {
  void operator()(GVariant* p) const noexcept { g_variant_unref(p); }
};
}  // namespace detail

template <typename T>
using GUnique = std::unique_ptr<T, detail::GFree<T>>;

// A GError** out-parameter that frees what it receives.
class GErrorOut {
 public:
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ != nullptr ? error_->message : "unknown error"; }
  ~GErrorOut() {
    if (error_ != nullptr) g_error_free(error_);
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace platform::webview
