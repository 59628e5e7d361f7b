// Readers of raw-body calls: the bytes and the headers that travel with them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_lib {

// The call's bytes, unchanged (a view into the call); a JSON body gives "expected binary body".
std::expected<std::span<const std::uint8_t>, std::string> raw_body(const CommandCall& call);

// The header's value; absent, or holding a byte other than tab and 0x20..0x7E, gives
// "missing header {}". An empty value is accepted.
std::expected<std::string, std::string> header_text(const CommandCall& call, std::string_view name);

// The header as an unsigned 64-bit decimal ("+" allowed in front, nothing else), with the
// integer parser's texts: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> header_usize(const CommandCall& call, std::string_view name);

// The same parse on a text, for callers that already hold the header.
std::expected<std::uint64_t, std::string> parse_usize(std::string_view text);

}  // namespace velumora_lib
