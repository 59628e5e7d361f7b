// The per-run invoke key: 16 bytes from the system's entropy source, Z85-encoded to 20 characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velumora_shell {

inline constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Encodes a multiple of 4 bytes; each big-endian group of 4 gives 5 characters.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// Stops the process when the entropy source fails.
std::string draw_invoke_key();

}  // namespace velumora_shell
