/*
 * Reports a broken fuzz expectation and gives the targets small readers of their input: a splitter
 * into separator-delimited views, a strict JSON check through nlohmann, and a UTF-8 validator
 * written apart from the one under test.
 */
#include "support/fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace velumora_fuzz {

void finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n==== fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  // The loop stops while one slot is still free for the remainder, so at most max_pieces come out.
  // With max_pieces 2, "a\nb\nc" gives "a" and "b\nc". Empty text still gives one empty piece, so
  // pieces[0] always exists.
  while (pieces.size() + 1 < max_pieces) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

bool is_json_text(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    int extra = 0;
    unsigned min = 0, code = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // end - p counts the lead byte too, so it must exceed extra for every continuation byte to be
    // in range.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // A decoded value under the form's minimum is an overlong encoding. For example, C0 80 gives
    // 0, which is below 0x80, so it is refused. Values above 0x10FFFF and surrogates are refused
    // as well.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace velumora_fuzz
