// What the shell is configured with: identity, the windows with the page, the page's security
// policy, the opener's scope and the embedded assets. The shell operations the window may call
// are those of the service table (shell/gtk/services.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace velumora_shell {

struct BundleInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path on the asset origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
  bool create_at_start = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true, focused = true;
  bool fullscreen = false, maximized = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct AppContext {
  BundleInfo bundle;
  std::vector<WindowConfig> windows;
  std::string policy;                        // before the shell's additions
  std::vector<std::string> policy_exempt;    // directives the shell adds nothing to
  std::vector<std::string> open_url_scope;   // glob patterns of URLs the opener may open
  const AssetTable* assets = nullptr;
  std::vector<std::string_view> index_inline_scripts;   // hashes; neither page has inline scripts
  std::vector<std::string_view> reader_inline_scripts;
};

}  // namespace velumora_shell
