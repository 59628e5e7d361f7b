// The parts of the shell that need no window: the invoke key, the asset table, the page policy,
// the opener's URL scope, the state registry, the runtime and the hop to the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/csp.hpp"
#include "shell/runtime.hpp"
#include "shell/state_registry.hpp"
#include "shell/url_scope.hpp"
#include "shell/z85.hpp"

namespace {

using namespace velumora_shell;

TEST(InvokeKey, TwentyZ85CharactersFreshEachTime) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string key = draw_invoke_key();
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_NE(kZ85Alphabet.find(c), std::string_view::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(InvokeKey, Z85MatchesTheReferenceVector) {
  // The ZeroMQ reference: 86 4F D2 6F B5 59 F7 5B -> "HelloWorld".
  const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
  const std::uint8_t extremes[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(extremes), "00000%nSc0");
}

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
  for (const char* key : {"/fonts/ComicNeue-Bold.ttf", "/fonts/ComicNeue-OFL.txt", "/pdfjs/cmaps/LICENSE",
                          "/pdfjs/standard_fonts/LICENSE_FOXIT"})
    EXPECT_NE(table.find(key), nullptr) << key;
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
}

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
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
}

TEST(Assets, MimeTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/a.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/pdf.worker.mjs"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/a.css"), "text/css");
  EXPECT_EQ(mime_type_for("/assets/espeak.wasm"), "application/wasm");
  EXPECT_EQ(mime_type_for("/pdfjs/cmaps/LICENSE"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/a.dir/file"), "application/octet-stream");
}

TEST(Policy, NineDirectivesHashesOnlyInScriptSrc) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  std::string policy = policy_for_html(hashes);
  EXPECT_EQ(policy,
            "default-src 'self' velumora: velumora://localhost; img-src 'self' blob: data:; media-src 'self' blob:; "
            "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
            "connect-src 'self' velumora: velumora://localhost blob: data:; font-src 'self' data: blob:; frame-src 'self'");
  EXPECT_EQ(policy_for_html({}), configured_policy());
}

TEST(Configuration, WindowAndScope) {
  auto ctx = velumora_config::app_context();
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& main = ctx.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Velumora");
  EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height), std::make_tuple(1180, 760, 840, 540));
  EXPECT_FALSE(main.zoom_hotkeys);
  EXPECT_FALSE(main.incognito);
  EXPECT_EQ(ctx.bundle.identifier, "app.velumora.desktop");
  EXPECT_EQ(ctx.policy_exempt, std::vector<std::string>{"style-src"});
  for (const char* url : {"mailto:help@example.org", "tel:+123", "https://example.org/a?b", "http://x"})
    EXPECT_TRUE(url_in_scope(url, ctx.open_url_scope)) << url;
  for (const char* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)", "velumora://localhost/", "httpx://a", ""})
    EXPECT_FALSE(url_in_scope(url, ctx.open_url_scope)) << url;
}

TEST(UrlScope, PercentDecodingKeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("plugin%3Adialog%7Copen"), "plugin:dialog|open");
  EXPECT_EQ(percent_decode("a%zzb%4"), "a%zzb%4");
  EXPECT_EQ(percent_decode("%"), "%");
}

struct Alpha {};
namespace inner { struct Beta {}; }

TEST(StateRegistry, LookupByTypeAndFatalTexts) {
  StateRegistry registry;
  registry.manage(std::make_shared<int>(7));
  EXPECT_EQ(registry.state<int>(), 7);
  EXPECT_DEATH(registry.manage(std::make_shared<int>(8)), "state for type 'int' is already being managed");
  EXPECT_DEATH(registry.state<inner::Beta>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::inner::Beta");
  EXPECT_EQ(type_name(typeid(Alpha)), "(anonymous namespace)::Alpha");
}

TEST(Runtime, BlockingJobsGiveValuesOrTheFailure) {
  Runtime runtime(2, 4);
  auto value = runtime.run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  auto failed = runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "task panicked: boom");
  EXPECT_EQ(runtime.worker_count(), 2u);

  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) runtime.spawn([&] {
      auto r = runtime.run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); return 1; });
      done += r.value_or(0);
    });
  for (int i = 0; i < 500 && done < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 20);
}

// Answers and events from workers must reach GTK on the loop's thread even while no loop runs
// (before it starts, after it ended): a worker must not take the free context for itself.
TEST(MainLoop, WorkersNeverRunMainThreadWork) {
  const auto main_thread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::thread::id ran_on;
  std::thread worker([&] {
    run_on_main([&] {
      ran_on = std::this_thread::get_id();
      ++ran;
    });
  });
  worker.join();
  EXPECT_EQ(ran, 0) << "ran on the worker";
  for (int i = 0; i < 100 && ran == 0; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(ran, 1);
  EXPECT_EQ(ran_on, main_thread);

  // On the loop's own thread it runs at once.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  run_on_main([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  g_main_context_release(nullptr);
}

}  // namespace
