/*
 * Draws the per-run invoke key from getentropy and writes it as Z85 text.
 */
#include "shell/z85.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fatal.hpp"

namespace velumora_shell {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // Bytes after the last full group of 4 are not encoded; 16 bytes give 20 characters.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    // Digits are written from the right, so the most significant base-85 digit comes first.
    for (int d = 4; d >= 0; --d) {
      group[d] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::string draw_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  // getentropy gives at most 256 bytes per call; 16 fit in one.
  if (::getentropy(bytes.data(), bytes.size()) != 0)
    velumora_base::fatal(std::string("getentropy failed: ") + std::strerror(errno));
  return z85_encode(bytes);
}

}  // namespace velumora_shell
