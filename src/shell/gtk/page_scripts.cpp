#include "shell/gtk/page_scripts.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "shell/csp.hpp"
#include "shell/gtk/services.hpp"

namespace velumora_shell {

namespace {

using velumora_lib::Json;

// Name of the property through which events reach the page.
constexpr std::string_view kDispatchName = "__velumoraDispatch";

// Puts each value, as a JavaScript string literal, in place of every occurrence of its marker.
std::string fill(std::string script, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [marker, value] : values) {
    const std::string literal = Json(std::string(value)).dump();
    for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at + literal.size()))
      script.replace(at, marker.size(), literal);
  }
  return script;
}

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  return fill(R"JS((() => {
  const KEY = __KEY__;
  const ENDPOINT = __ENDPOINT__;
  const listeners = new Map();
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  async function invoke(command, payload, headers) {
    const raw = isBytes(payload);
    const sent = Object.assign({}, headers || {}, {
      'x-velumora-key': KEY,
      'content-type': raw ? 'application/octet-stream' : 'application/json',
    });
    const response = await fetch(ENDPOINT + encodeURIComponent(command), {
      method: 'POST',
      headers: sent,
      body: raw ? payload : JSON.stringify(payload === undefined ? {} : payload),
    });
    const type = response.headers.get('content-type') || '';
    if (type.startsWith('application/octet-stream')) {
      if (response.ok) return response.arrayBuffer();
    }
    const text = await response.text();
    let value;
    try { value = JSON.parse(text); } catch { value = text; }
    if (!response.ok) throw typeof value === 'string' ? value : String(text);
    return value;
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => handler({ event, payload });
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  }

  Object.defineProperty(window, 'velumoraShell', {
    value: Object.freeze({ invoke, listen }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, __DISPATCH__, {
    value: dispatch, writable: false, configurable: false, enumerable: false,
  });
})();)JS",
              {{"__KEY__", invoke_key},
               {"__ENDPOINT__", std::string(kOrigin) + std::string(kIpcPathPrefix)},
               {"__DISPATCH__", kDispatchName}});
}

std::string dialog_script() {
  return fill(R"JS((() => {
  const shell = window.velumoraShell;
  window.alert = (message) => {
    shell.invoke(__MESSAGE__, { message: String(message), title: document.title || 'Velumora', kind: 'info' })
      .catch(() => {});
  };
  window.confirm = (message) =>
    shell.invoke(__MESSAGE__, {
      message: String(message), title: document.title || 'Velumora', kind: 'info',
      okLabel: 'OK', cancelLabel: 'Cancel',
    }).then((ok) => ok === true);
})();)JS",
              {{"__MESSAGE__", kMessageDialog}});
}

std::string opener_script() {
  return fill(R"JS((() => {
  const shell = window.velumoraShell;
  const handled = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof Element && node.tagName === 'A');
    if (!anchor || !anchor.hasAttribute('href')) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(anchor.href); } catch { return; }
    if (!handled.has(url.protocol)) return;
    event.preventDefault();
    shell.invoke(__OPEN_URL__, { url: url.href }).catch(() => {});
  });
})();)JS",
              {{"__OPEN_URL__", kOpenUrl}});
}

std::string event_script(std::string_view event, const Json& payload) {
  return fmt::format("window.{0}&&window.{0}({1},{2})", kDispatchName, Json(std::string(event)).dump(),
                     payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velumora_shell
