// The choice of CPU painting for the web processes: software GL by Mesa's variables or by the
// lack of a render node, and a value the user set is never replaced.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/paint_mode.hpp"

namespace {

using velumora_shell::GlSetting;
using velumora_shell::software_gl;

struct Case {
  std::optional<std::string> always_software;
  std::optional<std::string> gallium_driver;
  bool render_node;
  bool software;
};

TEST(PaintMode, SoftwareGlByMesaVariablesOrMissingRenderNode) {
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, false},
      {std::nullopt, std::nullopt, false, true},
      {"1", std::nullopt, true, true},
      {"true", std::nullopt, true, true},
      {"0", std::nullopt, true, false},
      {"false", std::nullopt, true, false},
      {"No", std::nullopt, true, false},
      {"", std::nullopt, true, false},
      {std::nullopt, "llvmpipe", true, true},
      {std::nullopt, "SOFTPIPE", true, true},
      {std::nullopt, "swrast", true, true},
      {std::nullopt, "iris", true, false},
      {std::nullopt, "radeonsi", false, true},
  };
  for (const auto& c : cases) {
    GlSetting setting{.always_software = c.always_software, .gallium_driver = c.gallium_driver, .render_node = c.render_node};
    EXPECT_EQ(software_gl(setting), c.software)
        << c.always_software.value_or("(unset)") << " / " << c.gallium_driver.value_or("(unset)") << " / "
        << c.render_node;
  }
}

class PaintVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {kVariable, "LIBGL_ALWAYS_SOFTWARE"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    ::unsetenv(kVariable);
    ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static constexpr const char* kVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PaintVariable, SetOnSoftwareGl) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  EXPECT_TRUE(velumora_shell::prefer_cpu_painting_on_software_gl());
  ASSERT_NE(std::getenv(kVariable), nullptr);
  EXPECT_STREQ(std::getenv(kVariable), "1");
}

TEST_F(PaintVariable, TheUsersValueIsKept) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv(kVariable, "0", 1);
  EXPECT_FALSE(velumora_shell::prefer_cpu_painting_on_software_gl());
  EXPECT_STREQ(std::getenv(kVariable), "0");
}

}  // namespace
