#include "shell/gtk/scheme_handler.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "lib/json_text.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/gtk/owned.hpp"

namespace velumora_shell {

namespace {

using velumora_lib::Answer;
using velumora_lib::Bytes;
using velumora_lib::Json;

constexpr std::string_view kKeyHeader = "x-velumora-key";

// Larger assets (the phonemizer's WebAssembly of 18.5 MB, the PDF engine's worker) are
// decompressed away from the main thread, which meanwhile draws the window and answers the page's
// calls: the phonemizer's is fetched while the reader is in use, by the read-aloud warm-up.
constexpr std::size_t kDecompressOnMainUpTo = 1024 * 1024;

// Constant-time comparison, so the key cannot be guessed a character at a time.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The bytes, handed over without a copy.
template <class Buffer>
GBytesPtr bytes_of(Buffer buffer) {
  auto* owned = new Buffer(std::move(buffer));
  return GBytesPtr(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<Buffer*>(p); }, owned));
}

void finish_request(WebKitURISchemeRequest* request, guint status, const char* content_type, GBytesPtr body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);  // the response takes it
  soup_message_headers_replace(soup_headers, "Content-Type", content_type);
  soup_message_headers_replace(soup_headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : headers) soup_message_headers_replace(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_answer(WebKitURISchemeRequest* request, Answer&& answer) {
  switch (answer.kind) {
    case Answer::Kind::Json:
      finish_request(request, 200, "application/json", bytes_of(std::move(answer.text)));
      break;
    case Answer::Kind::Raw:
      finish_request(request, 200, "application/octet-stream", bytes_of(std::move(answer.bytes)));
      break;
    case Answer::Kind::Error:
      finish_request(request, 400, "application/json", bytes_of(velumora_lib::error_reply_value(answer.text)));
      break;
  }
}

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Reads the whole request body; the page's fetch hands it over in memory.
Bytes read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers) {
  Bytes body;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (stream == nullptr) return body;
  goffset announced = headers ? soup_message_headers_get_content_length(headers) : 0;
  if (announced > 0) body.reserve(static_cast<std::size_t>(announced));
  std::size_t chunk = std::max<std::size_t>(announced > 0 ? static_cast<std::size_t>(announced) + 1 : 0, 256 * 1024);
  for (;;) {
    std::size_t used = body.size();
    body.resize(used + chunk);
    gsize got = 0;
    gboolean ok = g_input_stream_read_all(stream.get(), body.data() + used, chunk, &got, nullptr, nullptr);
    body.resize(used + got);
    if (!ok || got < chunk) break;
  }
  return body;
}

}  // namespace

void SchemeHandler::register_on(WebKitWebContext* web_context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<SchemeHandler*>(self)->on_request(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void SchemeHandler::on_request(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "/";
  if (path.starts_with(kIpcPathPrefix)) {
    on_command(request, velumora_base::percent_decode(path.substr(kIpcPathPrefix.size())));
    return;
  }
  serve_asset(request, path);
}

void SchemeHandler::serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
  const Asset* asset = resolve_asset(*context_.assets, path);
  if (asset == nullptr) return fail_request(request, G_IO_ERROR_NOT_FOUND, "not found");
  std::string type(mime_type_for(asset->key));
  std::vector<std::pair<std::string, std::string>> headers;
  if (type == "text/html") {
    std::span<const std::string_view> inline_scripts =
        asset->key == "/reader.html" ? std::span<const std::string_view>(context_.reader_inline_scripts)
                                     : std::span<const std::string_view>(context_.index_inline_scripts);
    headers.emplace_back("Content-Security-Policy", policy_for_html(context_.assets->script_hashes, inline_scripts));
  }
  auto finish = [request, type = std::move(type), headers = std::move(headers)](
                    std::expected<std::vector<std::uint8_t>, std::string> bytes) {
    if (!bytes) return fail_request(request, G_IO_ERROR_FAILED, bytes.error().c_str());
    finish_request(request, 200, type.c_str(), bytes_of(std::move(*bytes)), headers);
  };
  if (asset->size <= kDecompressOnMainUpTo) return finish(decompress_asset(*asset));
  // The request is held until it is answered on the main thread; the asset is the executable's.
  g_object_ref(request);
  std::thread([request, asset, finish = std::move(finish)]() mutable {
    run_on_main([request, finish = std::move(finish), bytes = decompress_asset(*asset)]() mutable {
      finish(std::move(bytes));
      g_object_unref(request);
    });
  }).detach();
}

void SchemeHandler::on_command(WebKitURISchemeRequest* request, std::string name) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* soup_headers = webkit_uri_scheme_request_get_http_headers(request);
  const std::string key_header(kKeyHeader);
  const char* key = soup_headers ? soup_message_headers_get_one(soup_headers, key_header.c_str()) : nullptr;
  if (method == nullptr || std::strcmp(method, "POST") != 0 || key == nullptr || !same_key(key, key_)) {
    finish_request(request, 403, "application/json", bytes_of(velumora_lib::error_reply_value("invalid key")));
    return;
  }

  velumora_lib::Headers headers;
  std::string content_type;
  if (soup_headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_headers);
    const char* header_name;
    const char* header_value;
    while (soup_message_headers_iter_next(&iter, &header_name, &header_value)) {
      if (velumora_base::equals_ignoring_ascii_case(header_name, key_header)) continue;
      if (velumora_base::equals_ignoring_ascii_case(header_name, "content-type")) content_type = header_value;
      headers.add(header_name, header_value);
    }
  }
  Bytes raw = read_body(request, soup_headers);
  velumora_lib::Body body;
  if (content_type.starts_with("application/octet-stream")) {
    body = std::move(raw);
  } else {
    body = velumora_lib::read_command_body(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }

  // A request finished twice is a use after free and one never finished hangs the page; the
  // guard answers exactly once whatever a handler does. The request is held until then and let go
  // on the main thread, where WebKit's objects live.
  g_object_ref(request);
  velumora_lib::Resolver resolve = velumora_lib::answer_once(
      [request](Answer answer) {
        run_on_main([request, answer = std::move(answer)]() mutable {
          finish_answer(request, std::move(answer));
          g_object_unref(request);
        });
      },
      fmt::format("command {} ended without an answer", name));
  route_(std::move(name), std::move(body), std::move(headers), std::move(resolve));
}

}  // namespace velumora_shell
