// The parts of the shell that need no window: the invoke key, the MIME types, the page policy,
// the opener's URL scope and the hop to the main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "shell/assets.hpp"
#include "shell/csp.hpp"
#include "shell/gtk/gtk_util.hpp"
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
