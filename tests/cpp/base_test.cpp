// The base under every layer: the state registry, the runtime and the text helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "base/state_registry.hpp"
#include "base/text.hpp"

namespace {

using namespace velumora_base;

// Declared in the anonymous namespace, so their expected type names carry the "(anonymous
// namespace)" prefix.
struct Alpha {};
namespace inner { struct Beta {}; }

TEST(StateRegistry, LookupByTypeAndFatalTexts) {
  StateRegistry registry;
  registry.manage(std::make_shared<int>(7));
  EXPECT_EQ(registry.state<int>(), 7);
  // Managing a second state of an already managed type is fatal. EXPECT_DEATH matches the message
  // written on the way out.
  EXPECT_DEATH(registry.manage(std::make_shared<int>(8)), "state for type 'int' is already being managed");
  // The pattern is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(registry.state<inner::Beta>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::inner::Beta");
  EXPECT_EQ(type_name(typeid(Alpha)), "(anonymous namespace)::Alpha");
}

TEST(Runtime, BlockingJobsGiveValuesOrTheFailure) {
  // worker_count reports the first constructor argument, as the check below shows.
  Runtime runtime(2, 4);
  auto value = runtime.run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  // An exception thrown by the job becomes the error "task panicked: " followed by its what()
  // text.
  auto failed = runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "task panicked: boom");
  EXPECT_EQ(runtime.worker_count(), 2u);

  std::atomic<int> done{0};
  // Twenty tasks each block on a job. The loop below waits up to 500 × 10 ms for all twenty to
  // finish before the count is checked.
  for (int i = 0; i < 20; ++i) runtime.spawn([&] {
      auto r = runtime.run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); return 1; });
      done += r.value_or(0);
    });
  for (int i = 0; i < 500 && done < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 20);
}

// A job that can fail with a text answers one level: its own failure and the failure of the job
// itself come the same way.
TEST(Runtime, JobsThatFailWithATextAnswerOneLevel) {
  // A job whose error type is std::string has its failure merged with the runtime's, so the result
  // is not nested.
  Runtime runtime(1, 2);
  auto refused = runtime.run_blocking([]() -> std::expected<int, std::string> { return std::unexpected("model not loaded"); });
  static_assert(std::is_same_v<decltype(refused), std::expected<int, std::string>>);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "model not loaded");
  auto value = runtime.run_blocking([]() -> std::expected<int, std::string> { return 7; });
  EXPECT_EQ(value, 7);
  auto thrown = runtime.run_blocking([]() -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
  static_assert(std::is_same_v<decltype(thrown), std::expected<void, std::string>>);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "task panicked: boom");
  // Any other failure type is the job's own value, wrapped.
  auto other = runtime.run_blocking([]() -> std::expected<int, int> { return std::unexpected(3); });
  static_assert(std::is_same_v<decltype(other), std::expected<std::expected<int, int>, std::string>>);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->error(), 3);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefixOnce) {
  // R is the replacement sequence written for each invalid prefix.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x93\x96", "\xC3\xA9\xF0\x9F\x93\x96"},
      {"a\xE2\x82", "a" + R},
      {"\xF0\x9F\x93x", R + "x"},
      {"\xC0\x80", R + R},              // overlong
      {"\xED\xA0\x80", R + R + R},      // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), text);
    // Bytes count as valid UTF-8 exactly when the lossy conversion leaves them unchanged.
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
  }
}

// Each length of UTF-8 sequence, at both ends of its range.
TEST(Text, CodePointsAndUtf8ReadEachOtherBack) {
  using namespace std::string_literals;
  // The s suffix keeps the leading zero code point as part of the string.
  const std::u32string text = U"\u0000a\u007F\u0080\u00E9\u07FF\u0800\u672C\uFFFF\U00010000\U0001F4D6\U0010FFFF"s;
  // The explicit length of 18 is needed because the bytes begin with a NUL, which would otherwise
  // end the literal.
  const std::string bytes = std::string("\0a\x7F\xC2\x80\xC3\xA9\xDF\xBF\xE0\xA0\x80\xE6\x9C\xAC\xEF\xBF\xBF", 18) +
                            "\xF0\x90\x80\x80\xF0\x9F\x93\x96\xF4\x8F\xBF\xBF";
  EXPECT_EQ(utf8_of(text), bytes);
  EXPECT_EQ(code_points(bytes), text);
  EXPECT_EQ(code_points(""), U"");
}

// Every byte of the text belongs to exactly one step, invalid ones included (one U+FFFD each,
// as utf8_front reads them).
TEST(Text, EachCodePointComesWithItsOwnBytes) {
  const std::pair<std::string, std::vector<std::pair<char32_t, std::string>>> cases[] = {
      {"", {}},
      {"a\xC3\xA9\xE6\x9C\xAC\xF0\x9F\x93\x96", {{U'a', "a"}, {U'\u00E9', "\xC3\xA9"}, {U'\u672C', "\xE6\x9C\xAC"},
                                             {U'\U0001F4D6', "\xF0\x9F\x93\x96"}}},
      {"\x80x", {{0xFFFD, "\x80"}, {U'x', "x"}}},
      {"x\xE6\x9C", {{U'x', "x"}, {0xFFFD, "\xE6"}, {0xFFFD, "\x9C"}}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::pair<char32_t, std::string>> seen;
    // Each code point is recorded together with its byte span, so the test checks both the value
    // and the exact bytes consumed.
    for_each_code_point(text, [&](char32_t c, std::string_view bytes) { seen.emplace_back(c, std::string(bytes)); });
    EXPECT_EQ(seen, expected) << text;
  }
}

TEST(Text, PercentDecodingKeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("plugin%3Adialog%7Copen"), "plugin:dialog|open");
  // A percent sign that is not followed by two hex digits is copied through unchanged.
  EXPECT_EQ(percent_decode("a%zzb%4"), "a%zzb%4");
  EXPECT_EQ(percent_decode("%"), "%");
}

// Header names, URL schemes and document suffixes are ASCII; bytes of other characters never
// fold, whatever the locale says about them.
TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("X-Id Content-TYPE 09 @[`{"), "x-id content-type 09 @[`{");
  // Only the ASCII letter is lowered; the bytes of multibyte characters pass through as they are.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  const std::tuple<std::string_view, std::string_view, bool> equal[] = {
      {"Content-Type", "content-type", true}, {"x-id", "X-ID", true}, {"x-id", "x-id ", false},
      {"\xC3\x89", "\xC3\xA9", false},       {"", "", true},
  };
  for (const auto& [a, b, same] : equal) EXPECT_EQ(equals_ignoring_ascii_case(a, b), same) << a << " / " << b;
  // A suffix longer than the text, or a trailing space after the suffix, makes the answer false.
  const std::tuple<std::string_view, std::string_view, bool> suffix[] = {
      {"/a/Book.PDF", ".pdf", true}, {"/a/book.epub", ".EPUB", true}, {"pdf", ".pdf", false},
      {"/a/book.pdf ", ".pdf", false}, {".pdf", ".pdf", true},
  };
  for (const auto& [text, end, ends] : suffix) EXPECT_EQ(ends_with_ignoring_ascii_case(text, end), ends) << text;
}

}  // namespace
