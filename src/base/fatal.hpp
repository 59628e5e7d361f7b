// The stop for states of the program that cannot happen once start-up has run.
#pragma once

#include <string_view>

namespace velumora_base {

// Writes the message to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace velumora_base
