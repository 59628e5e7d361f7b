// The page's origin, velumora://localhost: the embedded assets, and under /__ipc/ the command
// channel that carries the page's calls with the run's key.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "lib/command.hpp"
#include "shell/context.hpp"

namespace velumora_shell {

class SchemeHandler {
 public:
  // Takes over a call that carried the key: its name, body and headers (the key's own header
  // left out), and the resolver that answers it exactly once.
  using Route = std::function<void(std::string name, velumora_lib::Body body, velumora_lib::Headers headers,
                                   velumora_lib::Resolver resolve)>;

  // `context` must outlive the handler.
  SchemeHandler(std::string invoke_key, const AppContext& context, Route route)
      : key_(std::move(invoke_key)), context_(context), route_(std::move(route)) {}
  SchemeHandler(const SchemeHandler&) = delete;
  SchemeHandler& operator=(const SchemeHandler&) = delete;

  // Serves the origin to every view of the web context.
  void register_on(WebKitWebContext* web_context);

 private:
  void on_request(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request, std::string_view path);
  void on_command(WebKitURISchemeRequest* request, std::string name);

  std::string key_;
  const AppContext& context_;
  Route route_;
};

}  // namespace velumora_shell
