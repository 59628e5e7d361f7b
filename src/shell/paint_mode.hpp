// How the web processes paint. WebKit paints with the GPU when GL is available; where GL is
// Mesa's software rasteriser (no GPU the process can reach), that path is several times slower
// than WebKit's own CPU painting, so there the program asks for CPU painting instead.
#pragma once

#include <optional>
#include <string>

namespace velumora_shell {

// What the choice looks at.
struct GlSetting {
  std::optional<std::string> always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> gallium_driver;   // GALLIUM_DRIVER
  bool render_node = false;                    // a /dev/dri/renderD* node this process may open
};

// GL is a software rasteriser when Mesa is told to use one (LIBGL_ALWAYS_SOFTWARE set to a true
// value, or GALLIUM_DRIVER naming llvmpipe, softpipe or swrast), or when there is no render node
// to reach a GPU through (Mesa then falls back to llvmpipe, as under Xvfb or in a container).
bool software_gl(const GlSetting& setting);

GlSetting current_gl_setting();

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when GL is a software rasteriser and the variable is
// not set already (a value the user gives wins either way). To be called before the first web
// process starts, while the process has one thread; answers whether it set the variable.
bool prefer_cpu_painting_on_software_gl();

}  // namespace velumora_shell
