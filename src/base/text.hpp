// Text helpers of every layer: UTF-8 checks and repair, JSON string values, percent decoding and
// ASCII case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velumora_base {

// Paths arrive as bytes but the page and the events speak UTF-8: each invalid sequence becomes
// one U+FFFD (the maximal invalid prefix is replaced, as every conforming decoder does).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The code point at the start of UTF-8 text, and its length in bytes. Meant for valid text; a
// sequence cut short still never reads past the end (it counts as one U+FFFD byte).
char32_t utf8_front(std::string_view text, std::size_t& length);
// The code point at the end of valid UTF-8 text, and its length in bytes.
char32_t utf8_back(std::string_view text, std::size_t& length);

// Calls each(c, bytes) for the code points of UTF-8 text in order, `bytes` being the text's own
// bytes of `c` (see utf8_front).
template <class F>
void for_each_code_point(std::string_view text, F&& each) {
  while (!text.empty()) {
    std::size_t length = 0;
    const char32_t c = utf8_front(text, length);
    each(c, text.substr(0, length));
    text.remove_prefix(length);
  }
}

// The code points of UTF-8 text (see utf8_front), and code points written as UTF-8.
std::u32string code_points(std::string_view text);
std::string utf8_of(std::u32string_view text);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Valid UTF-8 text without its leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 text as a JSON string value, quotes included. Stored documents are large (a history
// of a megabyte is ordinary), so the exact size is counted first and the output written in one
// pass.
std::string json_string_text(std::string_view text);

// "%" and two hexadecimal digits give that byte ("%7C" -> "|"); every other character, a
// malformed escape included, stays as it is.
std::string percent_decode(std::string_view text);

// The text with its control characters written out, so that it stays on one line and cannot
// drive a terminal: "\\n", "\\r", "\\t", "\\0" and "\\\\" (the backslash itself, so the text reads back
// unambiguously), "\\u{1b}" for every other C0 and C1 control and DEL. With `escape_quote`, also
// "\\\"". Everything else, UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text, bool escape_quote = false);

// ASCII letters only, whatever the locale: every other byte (UTF-8 included) stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix);

}  // namespace velumora_base
