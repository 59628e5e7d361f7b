// The readers of raw-body calls: header_text, header_usize (and parse_usize) and raw_body, as
// cover_write, write_book and the manga commands use them. The input is the header's value, a
// line feed, then the body. The number reader is checked against a reference that reads digit by
// digit into 128 bits, with the integer parser's order of errors.
#include <fmt/format.h>

#include "lib/raw_call.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velumora_fuzz::expect;
using velumora_lib::Bytes;
using velumora_lib::CommandCall;
using velumora_lib::Headers;

std::string reference_usize(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return "number too large to fit in target type";
  }
  return std::to_string(static_cast<std::uint64_t>(value));
}

bool visible(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = velumora_fuzz::split(velumora_fuzz::as_text(data, size), '\n', 2);
  const std::string value(pieces[0]);
  const std::string_view body = pieces.size() > 1 ? pieces[1] : std::string_view();

  Headers headers;
  headers.add("Content-Type", "application/octet-stream");
  headers.add("X-Width", value);
  headers.add("x-width", "shadowed");  // the first of a name wins
  CommandCall raw{"manga_detect", Bytes(body.begin(), body.end()), headers, nullptr, {}};
  CommandCall json{"manga_detect", velumora_lib::Json(std::string(body)), headers, nullptr, {}};

  for (std::string_view name : {"x-width", "X-WIDTH", "x-Width"}) {
    auto text = velumora_lib::header_text(raw, name);
    expect(text.has_value() == visible(value), "header_text and the visible-bytes rule disagree", value);
    if (text) expect(*text == value, "header_text changed the value");
    else expect(text.error() == fmt::format("missing header {}", name), "an odd missing-header text", text.error());

    auto number = velumora_lib::header_usize(raw, name);
    const std::string got = number ? std::to_string(*number) : number.error();
    const std::string want = visible(value) ? reference_usize(value) : fmt::format("missing header {}", name);
    expect(got == want, "header_usize differs from the reference", value + " -> " + got + " / " + want);
  }
  auto parsed = velumora_lib::parse_usize(value);
  expect((parsed ? std::to_string(*parsed) : parsed.error()) == reference_usize(value), "parse_usize differs");

  auto missing = velumora_lib::header_text(raw, "x-height");
  expect(!missing && missing.error() == "missing header x-height", "an absent header was found");

  auto bytes = velumora_lib::raw_body(raw);
  expect(bytes && std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == body,
         "raw_body changed the bytes");
  auto refused = velumora_lib::raw_body(json);
  expect(!refused && refused.error() == "expected binary body", "a JSON body read as bytes");
  return 0;
}
