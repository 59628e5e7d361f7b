#include "shell/csp.hpp"

#include <fmt/format.h>

namespace velumora_shell {

std::string configured_policy() {
  const std::string ipc = fmt::format("{} {}", kIpcScheme, kOrigin);
  return fmt::format(
      "default-src 'self' {0}; img-src 'self' blob: data:; media-src 'self' blob:; worker-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; "
      "connect-src 'self' {0} blob: data:; font-src 'self' data: blob:; frame-src 'self'",
      ipc);
}

std::string policy_for_html(std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> inline_script_hashes) {
  std::string policy = configured_policy();
  std::string additions;
  for (auto h : script_hashes) additions.append(" ").append(h);
  for (auto h : inline_script_hashes) additions.append(" ").append(h);
  const std::string_view directive = "script-src 'self' 'wasm-unsafe-eval'";
  auto at = policy.find(directive);
  policy.insert(at + directive.size(), additions);
  return policy;
}

}  // namespace velumora_shell
