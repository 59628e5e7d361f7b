// Numbers in the manga commands' hand-written JSON answers.
#pragma once

#include <string>

namespace velumora_lib::manga {

// A 32-bit float in the shortest decimal form that reads back as the same 32-bit float (taken from
// the float itself, never through a double: 0.1f is "0.1", 1e-7f is "1e-07"); null when it is not
// finite, which JSON cannot hold.
void append_json_f32(std::string& out, float value);
std::string json_entry_f32(float value);

}  // namespace velumora_lib::manga
