#include "lib/json_text.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/text.hpp"
#include "lib/args.hpp"

namespace velumora_lib {

namespace {

// The budget covers the whole output, not one container, and is checked only before each member,
// so an excerpt can run past it by the last member and the closing brackets.
constexpr std::size_t kExcerptLength = 120;
constexpr std::size_t kExcerptDepth = 4;
constexpr std::size_t kExcerptStringLength = 60;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

// The longest prefix of at most `limit` bytes that ends at a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back over continuation bytes (10xxxxxx), so the cut lands before the character that
  // text[limit] belongs to: "aé" is 61 C3 A9, and with limit 2, text[2] is A9, so end drops to 1
  // and the prefix is "a". text[limit] is in range because the text is longer than limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string string_literal(std::string_view text) {
  const std::string_view kept = utf8_prefix(text, kExcerptStringLength);
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, and with ASCII
  // escaping off, other characters stay as they are.
  std::string out = Json(std::string(kept)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // out.size() - 1 is the closing quote, so a cut string reads "abc…" inside its quotes.
  if (kept.size() < text.size()) out.insert(out.size() - 1, kEllipsis);
  return out;
}

// Recursion is bounded by kExcerptDepth, whatever the value's own depth.
void append_excerpt(std::string& out, const Json& value, std::size_t depth) {
  if (value.is_string()) {
    out += string_literal(value.get_ref<const std::string&>());
    return;
  }
  if (!value.is_structured()) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  // Only a nonempty container at depth 4 or more is cut, so empty ones still print as {} or [].
  // Depth starts at 0, so [[[[[1]]]]] renders as [[[[[…]]]]].
  if (!value.empty() && depth >= kExcerptDepth) {
    out += kEllipsis;
  } else {
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (out.size() > kExcerptLength) {
        out += ',';
        out += kEllipsis;
        break;
      }
      if (!first) out += ',';
      first = false;
      if (object) {
        out += string_literal(it.key());
        out += ':';
      }
      append_excerpt(out, it.value(), depth + 1);
    }
  }
  out += object ? '}' : ']';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at`, when one stands there.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  // Fewer than six bytes left, or any non-hex digit, means no escape. Hex digits may be upper or
  // lower case.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string bounded_message(std::string_view text, std::size_t limit) {
  const std::string_view kept = utf8_prefix(text, limit);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + std::string(kEllipsis);
}

std::expected<Json, std::string> read_json(std::string_view text) {
  // A document that is both too deep and malformed gets the depth message.
  if (!json_nesting_within(text))
    return std::unexpected(fmt::format("the document nests arrays and objects more than {} levels deep", kJsonNestingLimit));
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return std::unexpected(json_reader_text(error));
  }
}

std::expected<Json, std::string> read_json(std::span<const std::uint8_t> bytes) {
  // Views the same bytes as characters, with the same length.
  return read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string json_excerpt(const Json& value) {
  std::string out;
  append_excerpt(out, value, 0);
  return out;
}

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Bytes outside strings are copied unchanged, so only string contents are rewritten.
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const std::optional<unsigned> unit = escape_at(text, i);
    if (!unit) {
      // Any other escape: its two characters go through as they are.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (is_high_surrogate(*unit)) {
      if (const auto next = escape_at(text, i + 6); next && is_low_surrogate(*next)) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (is_low_surrogate(*unit)) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    // Each branch that reaches this line consumed one six-byte escape.
    i += 6;
  }
  return out;
}

Json read_command_body(std::string_view text) {
  // Only text with an escape can hold a surrogate (raw UTF-8 cannot encode one).
  auto read = text.find("\\u") == std::string_view::npos ? read_json(text) : read_json(replace_lone_surrogate_escapes(text));
  // Any read failure gives a default Json, which is null.
  return read ? std::move(*read) : Json();
}

}  // namespace velumora_lib
