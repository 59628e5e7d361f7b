// Owners of GLib, GIO, libsoup and WebKit objects: each releases its object with the library's own
// release function. Widgets are not held this way: GTK owns a toplevel window and its children.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

namespace velumora_shell {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* object) const {
    Release(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using GCharPtr = std::unique_ptr<char, Releaser<g_free>>;
using GStrvPtr = std::unique_ptr<char*, Releaser<g_strfreev>>;
using GErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, Releaser<soup_message_headers_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>>;
using ApplicationInfoPtr = std::unique_ptr<WebKitApplicationInfo, Releaser<webkit_application_info_unref>>;

}  // namespace velumora_shell
