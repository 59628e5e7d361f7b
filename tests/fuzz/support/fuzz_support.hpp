// What the fuzz targets share: how a finding is reported, and small readers of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velumora_fuzz {

// A broken expectation: the message goes to standard error and the process aborts, which
// libFuzzer reports as a finding and keeps the input for.
[[noreturn]] void finding(std::string_view what, std::string_view detail = {});
inline void expect(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) finding(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces between separators; at most `max_pieces`, the last one holding the rest.
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_pieces = SIZE_MAX);

// True when the text is one JSON value and nothing else (strict: no comments, no trailing text).
bool is_json_text(std::string_view text);

// An independent UTF-8 check (the one under test is velumora_base::is_valid_utf8).
bool is_utf8(std::string_view text);

}  // namespace velumora_fuzz
