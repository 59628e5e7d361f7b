// The answer of a translation step that can fail, with the text the reader is told, and the
// short way to give that failure.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velumora_lib::translate {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velumora_lib::translate
