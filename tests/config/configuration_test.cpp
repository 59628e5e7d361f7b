// The compiled-in configuration and the asset table that the front-end build generates.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "config/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/url_scope.hpp"

namespace {

using namespace velumora_shell;

// resolve_asset maps the root, the empty path, extensionless page names, paths without a leading
// slash, a differently cased index name, a trailing slash and unknown paths to the keys shown.
TEST(Assets, FallbacksAndExactKeys) {
  const AssetTable& table = embedded_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  ASSERT_NE(table.find("/reader.html"), nullptr);
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},           {"/reader", "/reader.html"},
      {"reader.html", "/reader.html"}, {"/no/such/thing", "/index.html"}, {"/INDEX.HTML", "/index.html"},
      {"/reader.html/", "/index.html"}, {"/page-flip.browser.js", "/page-flip.browser.js"},
  };
  for (const auto& c : cases) {
    const Asset* asset = resolve_asset(table, c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
  // Font, licence and cmap files must be embedded under their exact keys.
  for (const char* key : {"/fonts/ComicNeue-Bold.ttf", "/fonts/ComicNeue-OFL.txt", "/pdfjs/cmaps/LICENSE",
                          "/pdfjs/standard_fonts/LICENSE_FOXIT"})
    EXPECT_NE(table.find(key), nullptr) << key;
  // table.find does no such mapping: it adds no leading slash and no suffix.
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
}

// Each asset must decompress to its recorded size, and find must return that very entry, which
// proves the keys are unique. There must also be exactly one script hash per .js or .mjs asset.
TEST(Assets, EveryAssetDecompressesToItsSize) {
  const AssetTable& table = embedded_assets();
  std::size_t scripts = 0;
  for (const Asset& asset : table.assets) {
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes) << asset.key;
    EXPECT_EQ(bytes->size(), asset.size) << asset.key;
    EXPECT_EQ(table.find(asset.key), &asset) << asset.key;
    if (asset.key.ends_with(".js") || asset.key.ends_with(".mjs")) ++scripts;
  }
  EXPECT_EQ(table.script_hashes.size(), scripts);
  auto index = decompress_asset(*table.find("/index.html"));
  std::string html(index->begin(), index->end());
  // The page must carry the element the front end mounts into.
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
}

TEST(Configuration, WindowAndScope) {
  auto ctx = velumora_config::app_context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velumora");
  // Width, height and minimum sizes are compared together as one tuple.
  EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height), std::make_tuple(1180, 760, 840, 540));
  EXPECT_FALSE(main.zoom_hotkeys);
  EXPECT_FALSE(main.incognito);
  EXPECT_EQ(ctx.bundle.identifier, "app.velumora.desktop");
  EXPECT_EQ(ctx.policy_exempt, std::vector<std::string>{"style-src"});
  // The mailto, tel, https and http schemes may be opened outside the app.
  for (const char* url : {"mailto:help@example.org", "tel:+123", "https://example.org/a?b", "http://x"})
    EXPECT_TRUE(url_in_scope(url, ctx.open_url_scope)) << url;
  // Other schemes, the app's own scheme, a scheme that only starts with "http", and the empty
  // string are all refused.
  for (const char* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "velumora://localhost/", "httpx://a", ""})
    EXPECT_FALSE(url_in_scope(url, ctx.open_url_scope)) << url;
}

}  // namespace
