/*
 * Matches URLs against glob patterns in which only "*" is special; every other byte must match
 * itself.
 */
#include "shell/url_scope.hpp"

namespace velumora_shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more character and the rest of the pattern is retried: "a*c" on
      // "abbc" retries "c" at t=2, then at t=3.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(std::string_view url, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns)
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace velumora_shell
