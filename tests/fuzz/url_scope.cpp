// The opener's URL scope: glob_match against a reference matcher (a table of which pattern
// prefixes match which text prefixes), and url_in_scope with the fuzzed pattern beside the
// patterns the program ships (config/app_context.cpp; that library embeds the whole front end,
// so the list is repeated here). The input is a pattern, a line feed, then the text.
#include <vector>

#include "shell/url_scope.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velumora_fuzz::expect;

bool reference_match(std::string_view pattern, std::string_view text) {
  // matches[j]: pattern[0, i) matches text[0, j)
  std::vector<char> matches(text.size() + 1, 0), next(text.size() + 1, 0);
  matches[0] = 1;
  for (char p : pattern) {
    next.assign(text.size() + 1, 0);
    if (p == '*') {
      char any = 0;
      for (std::size_t j = 0; j <= text.size(); ++j) next[j] = any = any || matches[j];
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = matches[j - 1] && text[j - 1] == p;
    }
    matches.swap(next);
  }
  return matches[text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = velumora_fuzz::split(velumora_fuzz::as_text(data, size), '\n', 2);
  // Long enough for any real address; the reference is quadratic.
  const std::string_view pattern = pieces[0].substr(0, 256);
  const std::string_view text = (pieces.size() > 1 ? pieces[1] : pieces[0]).substr(0, 2048);

  expect(velumora_shell::glob_match(pattern, text) == reference_match(pattern, text), "glob_match differs from the reference",
         std::string(pattern) + "\n" + std::string(text));

  const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*", std::string(pattern)};
  bool any = false;
  for (const auto& allowed : scope) any = any || reference_match(allowed, text);
  expect(velumora_shell::url_in_scope(text, scope) == any, "url_in_scope differs from its patterns", text);
  // The shipped patterns are prefixes: nothing but those schemes is opened.
  const bool shipped = velumora_shell::url_in_scope(text, {scope.begin(), scope.end() - 1});
  expect(shipped == (text.starts_with("mailto:") || text.starts_with("tel:") || text.starts_with("http://") ||
                     text.starts_with("https://")),
         "the shipped scope lets another address through", text);
  return 0;
}
