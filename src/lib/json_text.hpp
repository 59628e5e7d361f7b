// Reading JSON that comes from outside (model hub files, the page's command bodies) and naming
// parts of it in messages, with bounds that hostile documents cannot push the program past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_lib {

// The deepest nesting of arrays and objects accepted. Real documents stay within a handful of
// levels; the reader itself does not recurse, but copying, comparing and writing a value do, so a
// value a million levels deep would end the program with a stack overflow.
inline constexpr std::size_t kJsonNestingLimit = 100;

// Whether the text's arrays and objects nest at most `limit` deep (brackets inside strings do not
// count). Meant to run before the reader, on text that may not even be JSON.
bool json_nesting_within(std::string_view text, std::size_t limit = kJsonNestingLimit);

// The text read as JSON, or the reader's message (cut to a bounded length), or, for a document
// nested deeper than kJsonNestingLimit, a message that says so.
std::expected<Json, std::string> read_json(std::string_view text);
std::expected<Json, std::string> read_json(std::span<const std::uint8_t> bytes);

// A short rendering of a value for a message: JSON text as it would be written, with strings,
// long containers and nesting past a few levels cut ("…").
std::string json_excerpt(const Json& value);

// A message cut to at most `limit` bytes at a character boundary, with "…" where it was cut.
std::string bounded_message(std::string_view text, std::size_t limit = 300);

// The JSON text with every "\u" escape of a lone UTF-16 surrogate (a high one not followed by a
// low one, or a low one without a high one before it) turned into "\ufffd". Page text can hold
// such halves of characters, and the reader refuses the whole document over one of them.
std::string replace_lone_surrogate_escapes(std::string_view text);

// The body of a command call with named arguments: the JSON value, with lone surrogates replaced;
// null when the text is not JSON or nests too deep, which the commands then answer as missing
// arguments.
Json read_command_body(std::string_view text);

}  // namespace velumora_lib
