/*
 * Decides whether GL here is Mesa's software rasteriser and, if so, asks WebKit for CPU painting
 * through an environment variable. current_gl_setting takes a snapshot of two variables and of
 * whether a render node can be opened. software_gl judges a snapshot alone, so it can be checked
 * without touching the environment.
 */
#include "shell/paint_mode.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace velumora_shell {

namespace {

constexpr std::string_view kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Mesa's reading of a boolean variable: these mean false, anything else true.
bool mesa_true(const std::string& value) {
  constexpr std::array<std::string_view, 6> no{"", "0", "n", "no", "f", "false"};
  // Compared after lowercasing, so "FALSE" and "No" count as false too.
  return std::ranges::find(no, lower(value)) == no.end();
}

bool reachable_render_node() {
  std::error_code error;
  // The error_code overload means a missing or unreadable /dev/dri ends the loop without throwing,
  // and counts as no render node.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    // Read and write access for this process's real user on any one render node is enough.
    if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace

bool software_gl(const GlSetting& setting) {
  if (setting.always_software && mesa_true(*setting.always_software)) return true;
  if (setting.gallium_driver) {
    constexpr std::array<std::string_view, 3> software{"llvmpipe", "softpipe", "swrast"};
    if (std::ranges::find(software, lower(*setting.gallium_driver)) != software.end()) return true;
  }
  return !setting.render_node;
}

GlSetting current_gl_setting() {
  return GlSetting{
      .always_software = variable("LIBGL_ALWAYS_SOFTWARE"),
      .gallium_driver = variable("GALLIUM_DRIVER"),
      .render_node = reachable_render_node(),
  };
}

bool prefer_cpu_painting_on_software_gl() {
  const std::string name(kCpuPainting);
  if (std::getenv(name.c_str()) != nullptr) return false;
  if (!software_gl(current_gl_setting())) return false;
  // Overwrite flag 0 keeps any value set in the meantime; the answer is whether setenv succeeded.
  return ::setenv(name.c_str(), "1", 0) == 0;
}

}  // namespace velumora_shell
