/*
 * Reads the binary body and header values of a raw-body call. Header values are accepted only when
 * every byte is a tab or printable ASCII, and numeric headers are parsed as unsigned 64-bit
 * decimals. header_usize feeds header_text into parse_usize and passes the first error on
 * unchanged.
 */
#include "lib/raw_call.hpp"

#include <fmt/format.h>

#include <limits>

namespace velumora_lib {

std::expected<std::span<const std::uint8_t>, std::string> raw_body(const CommandCall& call) {
  if (const auto* bytes = std::get_if<Bytes>(&call.body)) return std::span<const std::uint8_t>(*bytes);
  return std::unexpected(std::string("expected binary body"));
}

std::expected<std::string, std::string> header_text(const CommandCall& call, std::string_view name) {
  const std::string* value = call.headers.find(name);
  bool visible = value != nullptr;
  if (visible)
    for (char c : *value) {
      auto byte = static_cast<unsigned char>(c);
      // A byte such as 0x0A or a UTF-8 lead byte like 0xC3 makes the header count as missing, with
      // the same text as an absent one.
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
        visible = false;
        break;
      }
    }
  if (!visible) return std::unexpected(fmt::format("missing header {}", name));
  return *value;
}

std::expected<std::uint64_t, std::string> parse_usize(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // Only one "+" is dropped, so "++1" fails on the second "+" and "+" alone fails as an invalid
  // digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Left to right, like the parser whose texts these are: an overflow met before a bad
  // character is reported as the overflow.
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // This keeps value * 10 + digit within the maximum. For "18446744073709551616", the last step
    // has value 1844674407370955161 and digit 6, the bound is 1844674407370955160, and so it is
    // too large. With a last digit of 5 the bound equals value, which yields exactly the maximum.
    if (value > (kMax - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, std::string> header_usize(const CommandCall& call, std::string_view name) {
  auto text = header_text(call, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_usize(*text);
}

}  // namespace velumora_lib
