// The content security policy of the HTML answers.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velumora_shell {

// The command channel lives on the page's own origin under this path prefix.
inline constexpr std::string_view kScheme = "velumora";
inline constexpr std::string_view kOrigin = "velumora://localhost";
inline constexpr std::string_view kIpcPathPrefix = "/__ipc/";
inline constexpr std::string_view kIpcScheme = "velumora:";

// The configured policy, with the command channel's scheme and origin.
std::string configured_policy();

// The policy sent with an HTML answer: every directive but style-src may receive the shell's
// additions; script-src gets the build's script hashes and the page's inline-script hashes.
std::string policy_for_html(std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> inline_script_hashes = {});

}  // namespace velumora_shell
