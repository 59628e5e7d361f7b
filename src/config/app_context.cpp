/*
 * Builds the shell configuration by value: the bundle identity, the main window with its start and
 * minimum sizes, the configured security policy with style-src exempt, the URL schemes links may
 * open, and the embedded assets.
 */
#include "config/app_context.hpp"

#include "shell/csp.hpp"

namespace velumora_config {

velumora_shell::AppContext app_context() {
  velumora_shell::AppContext ctx;
  ctx.bundle = {"Velumora", "1.0.0", "app.velumora.desktop", "Velumora — read your PDFs as animated books", "velumora"};

  velumora_shell::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Velumora";
  main.width = 1180;
  main.height = 760;
  main.min_width = 840;
  main.min_height = 540;
  ctx.windows.push_back(main);

  ctx.policy = velumora_shell::configured_policy();
  ctx.policy_exempt = {"style-src"};
  ctx.open_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  ctx.assets = &velumora_shell::embedded_assets();
  return ctx;
}

}  // namespace velumora_config
