/*
 * Formats 32-bit floats for JSON: non-finite values become null, and finite ones use the float
 * overload of std::to_chars.
 */
#include "manga/json_numbers.hpp"

#include <charconv>
#include <cmath>

namespace velumora_lib::manga {

void append_json_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest form of any float fits in 32 chars.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string json_entry_f32(float value) {
  std::string out;
  append_json_f32(out, value);
  return out;
}

}  // namespace velumora_lib::manga
