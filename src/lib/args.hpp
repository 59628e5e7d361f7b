// Reading named arguments of a command call, with the error texts the page relies on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"

namespace velumora_lib {

// The JSON reader's wording for a mismatch: "invalid type: integer `5`, expected a string".
// Supported targets: std::string, bool, float, double, std::uint32_t, std::int64_t,
// std::uint64_t and std::vector of any of these.
template <class T>
std::expected<T, std::string> from_json_value(const Json& value);

// How a JSON value is named in those texts: "integer `5`", "string \"x\"", "map", "null".
std::string describe_json_value(const Json& value);

// A parse failure's message without the reader's internal tag ("[json.exception.parse_error.101] ").
std::string json_reader_text(const Json::exception& error);

// A required argument; failure answers are complete ("invalid args `path` for command `read_file`: ...").
template <class T>
std::expected<T, std::string> command_arg(const CommandCall& call, std::string_view key);

// An optional argument: absent or null reads as std::nullopt.
template <class T>
std::expected<std::optional<T>, std::string> command_arg_optional(const CommandCall& call, std::string_view key);

}  // namespace velumora_lib
