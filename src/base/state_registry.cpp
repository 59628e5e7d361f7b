/*
 * Gives a type's readable name by demangling its ABI name, and returns the raw name when the
 * demangler reports failure or returns nothing.
 */
#include "base/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace velumora_base {

std::string type_name(const std::type_info& info) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.name());
}

}  // namespace velumora_base
