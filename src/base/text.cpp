/*
 * Byte-level text helpers built on two decoders. utf8_sequence checks one sequence against the
 * well-formed UTF-8 ranges and serves both the lossy repair and the validity check. utf8_front
 * decodes one code point without checking it and underlies the back decoder, the code-point list
 * and trimming. JSON quoting counts the exact output size from a compile-time escape table, then
 * writes the output with the same table. Percent decoding, control escaping and ASCII case folding
 * work byte by byte.
 */
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace velumora_base {

namespace {

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 with `bad` set to how many
// bytes form the maximal invalid prefix to replace.
std::size_t utf8_sequence(std::string_view bytes, std::size_t& bad) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char first = at(0);
  if (first < 0x80) return 1;
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // Three kinds of lead byte reach the failure branch: continuation bytes 0x80 to 0xBF, 0xC0 and
  // 0xC1 (which could only start overlong two-byte forms), and bytes from 0xF5 up (which could
  // only start code points beyond U+10FFFF or no sequence at all).
  if (first >= 0xC2 && first <= 0xDF) {
    need = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    need = 3;
    if (first == 0xE0) low = 0xA0;        // no overlong forms
    else if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    need = 4;
    if (first == 0xF0) low = 0x90;
    else if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    // Only the second byte has narrowed bounds, and running out of bytes fails at that position.
    // E.g. E2 82 at the end fails at i = 2, so both bytes form one replaced prefix. E0 80 fails at
    // i = 1, so only E0 is replaced.
    bool ok = i < bytes.size() && (i == 1 ? (at(i) >= low && at(i) <= high) : (at(i) >= 0x80 && at(i) <= 0xBF));
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return need;
}

// How each byte is written inside a JSON string: 0 as itself, else the letter after the
// backslash ('u' for the six-character form).
constexpr std::array<char, 256> kJsonEscape = [] {
  // Zero-initialised, so DEL and every byte from 0x80 up stay as they are. The short escapes below
  // must come after the loop so that they overwrite its 'u'.
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(bytes, bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      // This is U+FFFD in UTF-8. bad is at least 1 on every failure, so the loop always advances.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Eight ASCII bytes at a time: stored documents are mostly ASCII.
    std::uint64_t word;
    // memcpy reads the word regardless of alignment, and the mask tests every byte's top bit, so
    // byte order does not matter.
    if (bytes.size() >= 8 && (std::memcpy(&word, bytes.data(), 8), (word & 0x8080808080808080ull) == 0)) {
      bytes.remove_prefix(8);
      continue;
    }
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(bytes, bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

char32_t utf8_front(std::string_view text, std::size_t& length) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t first = b(0);
  if (first < 0x80) { length = 1; return first; }
  const std::size_t needed = first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
  // A stray continuation byte, or a sequence longer than what remains, is consumed as one byte and
  // reported as U+FFFD. E.g. C3 A9 decodes to (0x03 << 6) | 0x29 = U+00E9.
  if (first < 0xC0 || needed > text.size()) { length = 1; return 0xFFFD; }
  if (first < 0xE0) { length = 2; return ((first & 0x1F) << 6) | (b(1) & 0x3F); }
  if (first < 0xF0) { length = 3; return ((first & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
  length = 4;
  return ((first & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

char32_t utf8_back(std::string_view text, std::size_t& length) {
  // Needs non-empty text. It steps back over 10xxxxxx bytes to the lead byte and decodes from
  // there.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return utf8_front(text.substr(start), length);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for_each_code_point(text, [&out](char32_t c, std::string_view) { out.push_back(c); });
  return out;
}

std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // E.g. U+20AC gives E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Each decode sets length to the size of the code point just tested, which the following removal
  // then drops.
  std::size_t length = 0;
  while (!text.empty() && is_white_space(utf8_front(text, length))) text.remove_prefix(length);
  while (!text.empty() && is_white_space(utf8_back(text, length))) text.remove_suffix(length);
  return text;
}

std::string json_string_text(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (char c : text) {
    char escape = kJsonEscape[static_cast<unsigned char>(c)];
    size += escape == 0 ? 0 : escape == 'u' ? 5 : 1;
  }
  std::string out(size, '\0');
  char* to = out.data();
  *to++ = '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    char escape = kJsonEscape[byte];
    if (escape == 0) {
      *to++ = c;
    } else if (escape != 'u') {
      *to++ = '\\';
      *to++ = escape;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      to = std::copy_n("\\u00", 4, to);
      *to++ = kHex[byte >> 4];
      *to++ = kHex[byte & 15];
    }
  }
  *to = '"';
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % without two hex digits after it is copied as is, e.g. a trailing %4 or %zz. %7C gives 7
    // * 16 + 12 = 124, which is '|'.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escape_control_characters(std::string_view text, bool escape_quote) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"':
        out += escape_quote ? "\\\"" : "\"";
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the second block of control characters
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal with three iterators reads as many bytes of
  // b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace velumora_base
