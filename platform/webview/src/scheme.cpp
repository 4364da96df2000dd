// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Custom URI schemes: WebKit asks on the main thread; the application's handler answers with
// status, headers and body.
#include "core.hpp"

namespace platform::webview::detail {
namespace {

// User data for one registered scheme. The weak pointer lets a request that arrives after the Core
// is gone be failed without touching it. `index` selects the scheme's handler in `core.schemes`.
struct SchemeTarget {
  std::weak_ptr<Core> core;
  std::size_t index;
};

// Only these six codes get a phrase. Any other status is sent with an empty reason phrase.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// Builds a SchemeRequest from the URI, calls the scheme's handler synchronously and sends back its
// status, headers and body. A request whose Core has already been released is finished with a
// "closed" error instead.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  guarded([&] {
    auto* t = static_cast<SchemeTarget*>(data);
    auto core = t->core.lock();
    if (!core) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "application ended");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    SchemeRequest req;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    req.url = uri != nullptr ? uri : "";
    // Path and query come from GLib's parse of the full URI. If parsing fails, the path falls back
    // to WebKit's own and the query stays empty.
    if (GUri* parsed = g_uri_parse(req.url.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
      req.path = g_uri_get_path(parsed) != nullptr ? g_uri_get_path(parsed) : "";
      req.query = g_uri_get_query(parsed) != nullptr ? g_uri_get_query(parsed) : "";
      g_uri_unref(parsed);
    } else {
      const char* path = webkit_uri_scheme_request_get_path(request);
      req.path = path != nullptr ? path : "";
    }
    if (req.path.empty()) req.path = "/";
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
      // There is no break, so if several windows share the view the last one's label wins. If none
      // matches, `req.window` keeps its default.
      for (auto& w : core->windows) {
        if (w->view == view) req.window = w->label;
      }
    }
    App app = core->app();
    SchemeResponse res = core->schemes[t->index].second(app, req);

    // The body bytes are wrapped in a memory stream, and the declared length is the body size. An
    // empty body therefore gives a zero-length response.
    GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status),
                                          reason_phrase(res.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : res.headers) {
      // The name is compared case-insensitively, so "content-type" also sets WebKit's content
      // type. The header is appended to the header list as well.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are released here, after the request has been finished.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

}  // namespace

void register_schemes(Core& core) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context.get());
  for (std::size_t i = 0; i < core.schemes.size(); ++i) {
    const std::string& scheme = core.schemes[i].first;
    // Our own pages count as secure content (no mixed-content warnings for their fonts).
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // The destroy callback frees the SchemeTarget when WebKit drops the registration. One target
    // is allocated per scheme.
    webkit_web_context_register_uri_scheme(
        core.web_context.get(), scheme.c_str(), on_scheme_request,
        new SchemeTarget{core.weak_from_this(), i},
        [](gpointer d) { delete static_cast<SchemeTarget*>(d); });
  }
}

}  // namespace platform::webview::detail
