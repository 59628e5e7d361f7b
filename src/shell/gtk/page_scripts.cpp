#include "shell/gtk/page_scripts.hpp"

#include <nlohmann/json.hpp>

#include "shell/csp.hpp"

namespace velumora_shell {

std::string bridge_script(std::string_view invoke_key) {
  std::string script = R"JS((() => {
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
})();)JS";
  auto replace = [&](std::string_view marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  replace("__KEY__", nlohmann::json(std::string(invoke_key)).dump());
  replace("__ENDPOINT__", nlohmann::json(std::string(kOrigin) + std::string(kIpcPathPrefix)).dump());
  replace("__DISPATCH__", nlohmann::json(std::string(kDispatchName)).dump());
  return script;
}

std::string_view dialog_script() {
  return R"JS((() => {
  const shell = window.velumoraShell;
  window.alert = (message) => {
    shell.invoke('plugin:dialog|message', { message: String(message), title: document.title || 'Velumora', kind: 'info' })
      .catch(() => {});
  };
  window.confirm = (message) =>
    shell.invoke('plugin:dialog|message', {
      message: String(message), title: document.title || 'Velumora', kind: 'info',
      okLabel: 'OK', cancelLabel: 'Cancel',
    }).then((ok) => ok === true);
})();)JS";
}

std::string_view opener_script() {
  return R"JS((() => {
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
    shell.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();)JS";
}

}  // namespace velumora_shell
